// JobEnding: the backend waits for the agent to end its job and tells CUPS how it ended.
//
// The agent's line for the ticket in the queue's log (job_outcome.h) decides. Without a line:
//   - the job cancelled: its files are removed and the job counts as done;
//   - the agent ended while the ticket was still there: the files are removed (so the next
//     agent's journal finds nothing of the job) and CUPS tries the job again at once;
//   - the ticket gone, with the agent still running 10 s later: the agent logs no delivered
//     jobs (JobLogLevel below 2), or a rotation cut the line away; the job counts as delivered;
//   - the ticket gone and the agent ended: tried again at once.
// A line of a form this backend cannot read stops the queue: the agent and the backend are of
// different releases, which no retry mends.

#ifndef KVSPL_CUPS_JOB_ENDING_H_
#define KVSPL_CUPS_JOB_ENDING_H_

#include <cstdint>
#include <string>

#include "cups/agent_launcher.h"
#include "cups/job_files.h"

// Where the agent's log ends now: lines after it are about jobs written from now on.
uint64_t LogEnd(const AgentPlace& place);

// Waits until the agent has ended the job of `files`, looking at the log from `log_start`.
// Returns the CUPS exit status. `pagesTold` is set when the agent's line gave the job's pages
// (the printer's own count) and they went to CUPS.
int WaitForJobEnding(const JobFiles& files, const AgentPlace& place, uint64_t log_start,
                     bool& pagesTold);

#endif  // KVSPL_CUPS_JOB_ENDING_H_
