// PjlStatusReader: what a printer says about one job on its back channel, in the printer job
// language's unsolicited job status, read from bytes nobody vouches for.
//
// A job wrapped by PjlConfirmation (pjl_confirmation.h) asks the printer for unsolicited job
// status. The printer then answers in messages: a line "@PJL USTATUS JOB", the event, fields of
// the form KEY=VALUE, and a form feed (0x0C) that ends the message:
//
//   @PJL USTATUS JOB           @PJL USTATUS JOB            @PJL USTATUS JOB
//   START                      END                         CANCELED
//   NAME="KVSPL-..."           NAME="KVSPL-..."            NAME="KVSPL-..."
//   <FF>                       PAGES=3                     RESULT=USER_CANCELED
//                              RESULT=OK                   <FF>
//                              <FF>
//
// Lines end in LF, CR LF accepted. END comes once the job's last page is in the output bin (or
// the job was cancelled: then its RESULT says how); its PAGES is the printer's count for the job.
// The word that counts is END or CANCELED with this job's name; a message for another name (an
// earlier job, a job the driver nested inside ours), a message of another kind (ECHO, USTATUS
// DEVICE, PAGE), anything before the first "@PJL" line and a message not ended by a form feed
// say nothing about the job. The first word on the job holds; what comes after is not looked at.
//
// The printer is untrusted, so everything is bounded:
//   - a line longer than kLongestLine spoils the message it is in, and is dropped to its end;
//   - a message of more than kMostLines lines is spoilt;
//   - a message with more than one NAME says nothing (it could be read as either);
//   - PAGES counts only as digits alone, at most kMostPages: otherwise the job is still
//     confirmed, without a page count;
//   - RESULT is kept only as a word of capitals, digits and '_', at most kLongestResult long;
//     any other is "unknown";
//   - more than kMostBytes in all without the word on the job ends the reading (kFlooded).
// Control characters, NUL and bytes beyond ASCII make no line match; nothing is ever echoed.

#ifndef KVSPL_KSPOOLER_PJL_STATUS_READER_H_
#define KVSPL_KSPOOLER_PJL_STATUS_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PjlStatusReader {
 public:
  static constexpr size_t kLongestLine = 256;
  static constexpr size_t kMostLines = 32;
  static constexpr uint64_t kMostBytes = 1 << 20;
  static constexpr uint64_t kMostPages = 1'000'000;
  static constexpr size_t kLongestResult = 40;

  enum class Verdict {
    kWaiting,    // no word on the job yet
    kPrinted,    // END with RESULT OK, or without RESULT: the last page is in the output bin
    kCancelled,  // END with another RESULT, or CANCELED: the printer dropped the job
    kFlooded,    // kMostBytes came without a word on the job: the rest is not looked at
  };

  // Reads for the job named `jobName` (as its JOB command named it, without quotes).
  explicit PjlStatusReader(std::string jobName);

  // The next bytes from the printer, in pieces of any size.
  void Feed(std::string_view bytes);

  Verdict verdict() const { return verdict_; }
  // kPrinted: the printer's page count for the job, when it gave a sound one.
  std::optional<uint64_t> pages() const { return pages_; }
  // kCancelled: the printer's RESULT ("USER_CANCELED"), "CANCELED" when it gave none, or
  // "unknown".
  const std::string& result() const { return result_; }

 private:
  void EndLine();
  void EndMessage();
  void Evaluate(const std::vector<std::string>& lines);

  std::string jobName_;
  Verdict verdict_ = Verdict::kWaiting;
  std::optional<uint64_t> pages_;
  std::string result_;

  uint64_t fed_ = 0;
  std::string line_;
  bool lineTooLong_ = false;
  // The message being read: its lines from the "@PJL" line on; spoilt messages say nothing.
  bool inMessage_ = false;
  bool spoilt_ = false;
  std::vector<std::string> lines_;
};

#endif  // KVSPL_KSPOOLER_PJL_STATUS_READER_H_
