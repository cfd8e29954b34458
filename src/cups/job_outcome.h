// JobOutcome: what the agent's job log says became of one job, and what the backend tells CUPS.
//
// The agent writes one line per job to its standard error (see kspooler/job_log.h), which the
// backend appends to a log file beside the spool directory. FindJobOutcome picks the line of one
// ticket out of that text and reads its fields; BackendStatusFor turns the ending into the exit
// status of a CUPS backend:
//
//   delivered                                      CUPS_BACKEND_OK
//   failed: the printer could not be reached       CUPS_BACKEND_RETRY (the job is tried again
//     ("connect refused", "connect timed out",      later, as CUPS's own network backends do
//      "host unreachable", "connect failed")        while a printer is off)
//   abandoned: the agent let the job go unsent     CUPS_BACKEND_RETRY_CURRENT (tried again at
//     (its shutdown's cleanup removed a ticket      once, as when the agent ended before it
//      that came too late)                          came to the job)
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
  std::string cause;  // unquoted; empty for a delivered job
};

// The outcome of the job whose ticket is `ticket_name` (file name only), from the first complete
// line (ending in '\n') of `log_text` that logs it; nothing when no such line is there yet.
std::optional<JobOutcome> FindJobOutcome(std::string_view log_text, std::string_view ticket_name);

// The CUPS backend exit status for `outcome` (see above).
int BackendStatusFor(const JobOutcome& outcome);

#endif  // KVSPL_CUPS_JOB_OUTCOME_H_
