// JobThreadArgs: what the watcher hands to one job thread. The service owns the block and frees
// it only after the thread has ended, so the thread may use it for its whole life; the thread
// only reads it. The journal, like the lock, belongs to the service and outlives every job.

#ifndef KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_
#define KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_

#include "kspooler/spool_path.h"
#include "kvutil/device_lock.h"

class SpoolJournal;

struct JobThreadArgs {
  SpoolPath ticketPath;              // the ticket's full path, as the watcher cut it
  DeviceLock* deviceLock = nullptr;  // the service's device-access lock (may be null)
  SpoolJournal* journal = nullptr;   // the directory's journal (null: none is kept)
  bool restarted = false;  // an earlier agent began to deliver this ticket and never ended
};

#endif  // KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_
