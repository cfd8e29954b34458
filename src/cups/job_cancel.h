// JobCancel: cupsd cancels a job by sending its backend SIGTERM.
//
// The handler only notes it; the steps look at JobCancelled between their reads and waits. It is
// installed without SA_RESTART, so a read blocked on CUPS's data returns at once and the copy
// notices the cancel without waiting for more data. SIGPIPE is ignored as well: a write to a
// pipe whose reader has gone is an error to report, not the backend's end.

#ifndef KVSPL_CUPS_JOB_CANCEL_H_
#define KVSPL_CUPS_JOB_CANCEL_H_

void WatchForJobCancel();

// Whether cupsd has cancelled the job.
bool JobCancelled();

#endif  // KVSPL_CUPS_JOB_CANCEL_H_
