// JobThreadProc: the life of one print job, on a thread of its own.
//
// It waits until the driver has released the ticket, reads it, waits until the print file exists
// and holds data, holds the job while the spooler shows it paused, and then shows the ticket's
// message instead of printing, or hands the job to the transport its port type names. When the
// thread ends, on every path, it records the job's ending in the directory's journal (when the
// service keeps one: spool_journal.h), writes the job's one log line (job_log.h) to standard
// error and the system log, as far as "JobLogLevel" asks for it, and then deletes the spool files
// where the ending says so and the settings do not keep them.
//
// A delivery begins only once the job holds the device-access lock: the thread takes the lock
// itself, records the start in the journal, and hands the job to the transport, whose own wait
// for the lock it then passes at once. So a job that still waited for the lock when the agent
// died was never begun.
//
// `argument` is the job's JobThreadArgs, borrowed for the thread's whole life. Returns 0 on every
// path; nothing escapes it, not even an exception.

#ifndef KVSPL_KSPOOLER_JOB_WORKER_H_
#define KVSPL_KSPOOLER_JOB_WORKER_H_

unsigned JobThreadProc(void* argument);

#endif  // KVSPL_KSPOOLER_JOB_WORKER_H_
