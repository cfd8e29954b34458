// PjlConfirmation: a job the printer is to confirm as printed, through the printer job language
// (PJL), for the raw TCP and USB transports.
//
// A printer whose "ConfirmWithPjl" is set (settings.h, under Printers\<printer name>), or a job
// whose ticket asks for it (job_options.h: the CUPS backend's confirm=pjl), goes to the printer
// wrapped in a PJL job of a name of its own, unique to the job and made of capitals, digits and
// '-' only:
//
//   ESC%-12345X@PJL                    header
//   @PJL ECHO KVSPL-...                the answers before its echo are an earlier job's
//   @PJL USTATUS JOB = ON              report the job's START and END on the back channel
//   @PJL JOB NAME = "KVSPL-..."
//   ... the print file, unchanged ...  (a driver's own PJL job inside is fine: jobs nest)
//   ESC%-12345X@PJL EOJ NAME = "KVSPL-..."
//   ESC%-12345X                        trailer
//
// After the trailer the transport keeps the connection (or the device) open and reads the back
// channel, never leaving the printer unread, until the printer's word on the job (Settled), the
// printer closes its side, or "PjlConfirmTimeoutSeconds" passes since the data ended. The
// word comes from PjlStatusReader (pjl_status_reader.h), which bounds what it takes from the
// printer. Conclude writes what came of it into the job's outcome:
//
//   END, RESULT OK              delivered, confirmed=1, pages=N (PAGES, when a sound number)
//   END or CANCELED otherwise   failed, cause "cancelled at the printer (RESULT)", confirmed=0
//   nothing: the bound passed,  delivered (the printer has the data), confirmed=0
//   the printer closed, or it
//   flooded the back channel
//
// The page count is the printer's own for the job: it wins over any other count of the job.

#ifndef KVSPL_KSPOOLER_PJL_CONFIRMATION_H_
#define KVSPL_KSPOOLER_PJL_CONFIRMATION_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "kspooler/pjl_status_reader.h"

struct DeliveryOutcome;
struct JobTicket;

// How the cause of a job the printer cancelled begins: "cancelled at the printer (RESULT)".
inline constexpr std::string_view kCancelledAtThePrinter = "cancelled at the printer (";

class PjlConfirmation {
 public:
  // The confirmation `ticket` asks for, by its printer's settings or its own options; null when
  // the job goes to the printer as it is.
  static std::unique_ptr<PjlConfirmation> ForTicket(const JobTicket& ticket);

  // A job named `jobName`; `bound` is the longest wait after the data, zero or less: no limit.
  PjlConfirmation(std::string jobName, std::chrono::milliseconds bound);

  // A fresh job name: "KVSPL-" and 16 hexadecimal digits at random.
  static std::string NewJobName();

  const std::string& jobName() const { return jobName_; }
  const std::string& header() const { return header_; }
  const std::string& trailer() const { return trailer_; }
  std::chrono::milliseconds bound() const { return bound_; }

  // What the printer sent back, in pieces of any size.
  void Feed(std::string_view bytes) { reader_.Feed(bytes); }
  // The printer's word on the job has come, or the back channel gave too much to wait on.
  bool Settled() const { return reader_.verdict() != PjlStatusReader::Verdict::kWaiting; }

  // Records in `outcome` what came of the confirmation (see the file comment); a cause already
  // there stays.
  void Conclude(DeliveryOutcome& outcome) const;

 private:
  std::string jobName_;
  std::chrono::milliseconds bound_;
  std::string header_;
  std::string trailer_;
  PjlStatusReader reader_;
};

#endif  // KVSPL_KSPOOLER_PJL_CONFIRMATION_H_
