// JobThreadProc: the life of one print job, on a thread of its own.
//
// It waits until the driver has released the ticket, reads it, waits until the print file exists
// and holds data, holds the job while the spooler shows it paused, and then shows the ticket's
// message instead of printing, or hands the job to the transport its port type names, and
// finally deletes the spool files unless told to keep them. When the thread ends, on every path,
// it writes the job's one log line (job_log.h) to standard error and the system log, as far as
// "JobLogLevel" asks for it.
//
// `argument` is the job's JobThreadArgs, borrowed for the thread's whole life. Returns 0 on every
// path; nothing escapes it, not even an exception.

#ifndef KVSPL_KSPOOLER_JOB_WORKER_H_
#define KVSPL_KSPOOLER_JOB_WORKER_H_

unsigned JobThreadProc(void* argument);

#endif  // KVSPL_KSPOOLER_JOB_WORKER_H_
