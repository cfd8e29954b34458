// What a printer that speaks the printer job language (PJL) says about a job the agent wrapped
// for confirmation, for the test printers (TestPrinter::Options::answer, PtyPrinter): the job's
// name and print data as the printer received them, and the answers of the printers the tests
// play.
//
//   TestPrinter::Options options;
//   options.answer = PjlAnswers(PjlPrinter::kConfirms);   // END with PAGES=kPjlPages
//   ... once the job has ended ...
//   EXPECT_EQ(PjlPrintData(printer.Connections()[0].bytes), data);

#ifndef KVSPL_TESTS_SUPPORT_PJL_PRINTER_H_
#define KVSPL_TESTS_SUPPORT_PJL_PRINTER_H_

#include <functional>
#include <optional>
#include <string>

#include "support/test_printer.h"

namespace kvspl::test {

// The printers the tests play, each answering once the job's EOJ has arrived.
enum class PjlPrinter {
  kConfirms,            // START, then END with PAGES=kPjlPages and RESULT=OK
  kCancels,             // CANCELED and END with RESULT=USER_CANCELED: cancelled at the panel
  kSilent,              // never a word
  kClosesAfterData,     // no word, and closes its side
  kFloods,              // more junk than the agent looks at, then END for the job
  kAnswersAnotherName,  // START and END, but for another job's name
};

inline constexpr int kPjlPages = 3;

// What a printer answers: bytes, and whether it closes its side after them.
struct PjlReply {
  std::string bytes;
  bool close = false;
};

// The job's name from the JOB command in what the printer received; nothing before it came.
std::optional<std::string> PjlJobName(const std::string& received);
// Whether the job's EOJ and the closing universal exit have arrived.
bool PjlJobEnded(const std::string& received);
// The bytes between the JOB command and the EOJ: the print file as the agent sent it. Nothing
// when the wrapping is not whole.
std::optional<std::string> PjlPrintData(const std::string& received);

// One unsolicited job status message: "@PJL USTATUS JOB", `event`, NAME="`name`", `fields`
// (lines "KEY=VALUE\r\n"), a form feed.
std::string PjlJobStatus(const std::string& event, const std::string& name,
                         const std::string& fields = "");

// What `printer` answers to `received`: nothing until the job has ended, then its answer, once
// (the returned function keeps count).
std::function<PjlReply(const std::string& received)> PjlAnswers(PjlPrinter printer);

// A network test printer that answers as `printer` does (and closes its side where that printer
// does).
TestPrinter::Options PjlNetworkPrinter(PjlPrinter printer);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_PJL_PRINTER_H_
