// JobOutcome: what the agent's job log says became of one job, and what the backend tells CUPS.
//
// The agent writes one line per job to its standard error (see kspooler/job_log.h), which the
// backend appends to a log file beside the spool directory. The backend starts its agents with
// KVSPL_JOB_LOG_FORM set, so each line declares the form of its fields ("form=1" at its end), and
// a line of a form this backend was not written for is refused, not guessed at; a line without
// the marker (an agent started otherwise) has form 1's fields. FindJobOutcome picks the line of
// one ticket out of that text and reads its fields; BackendStatusFor turns the ending into the
// exit status of a CUPS backend:
//
//   delivered                                      CUPS_BACKEND_OK
//   failed: the printer could not be reached       CUPS_BACKEND_RETRY (the job is tried again
//     ("connect refused", "connect timed out",      later, as CUPS's own network backends do
//      "host unreachable", "connect failed")        while a printer is off)
//   abandoned: the agent let the job go unsent     CUPS_BACKEND_RETRY_CURRENT (tried again at
//     (its shutdown's cleanup removed a ticket      once, as when the agent ended before it
//      that came too late)                          came to the job)
//   failed: "cancelled at the printer (...)"       CUPS_BACKEND_CANCEL (cupsd ends the job as
//     (the printer reported the job cancelled:      cancelled at the printer, and never prints
//      its panel, its host, a resource missing)     it again)
//   every other ending                             CUPS_BACKEND_FAILED

#ifndef KVSPL_CUPS_JOB_OUTCOME_H_
#define KVSPL_CUPS_JOB_OUTCOME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct JobOutcome {
  std::string ending;  // "delivered", "failed", "no-transport", ...
  uint64_t bytes = 0;
  std::string cause;              // unquoted; empty for a delivered job
  std::optional<uint64_t> pages;  // the printer's page count for the job, when it told one
  std::optional<bool> confirmed;  // the printer's confirmation, where the agent asked for one
  std::string printerState;       // IPP printer-state-reasons keywords joined by ','
};

// The fields of one job log line (without its line break); nothing, with the reason in `error`
// as one line, when it is no job line or of a form this backend cannot read.
std::optional<JobOutcome> ReadJobLogLine(std::string_view line, std::string* error = nullptr);

// The outcome of the job whose ticket is `ticket_name` (file name only), from the first complete
// line (ending in '\n') of `log_text` that logs it. Nothing when no such line is there yet, or,
// with the reason in `error`, when that line is of a form this backend cannot read.
std::optional<JobOutcome> FindJobOutcome(std::string_view log_text, std::string_view ticket_name,
                                         std::string* error = nullptr);

// The CUPS backend exit status for `outcome` (see above).
int BackendStatusFor(const JobOutcome& outcome);
// Whether the printer itself reported the job cancelled.
bool CancelledAtThePrinter(const JobOutcome& outcome);

#endif  // KVSPL_CUPS_JOB_OUTCOME_H_
