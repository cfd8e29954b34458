// JobThreadArgs: what the watcher hands to one job thread. The service owns the block and frees
// it only after the thread has ended, so the thread may use it for its whole life; the thread
// only reads it. The journal, like the lock, belongs to the service and outlives every job.

#ifndef KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_
#define KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_

#include "kvutil/device_lock.h"

class SpoolJournal;

// Paths in the agent's fixed buffers hold at most kMaxPathUnits - 1 UTF-16 units and a NUL.
inline constexpr int kMaxPathUnits = 260;

struct JobThreadArgs {
  char16_t ticketPath[kMaxPathUnits] = {};  // the ticket's full path, zero-terminated
  DeviceLock* deviceLock = nullptr;         // the service's device-access lock (may be null)
  SpoolJournal* journal = nullptr;          // the directory's journal (null: none is kept)
  bool restarted = false;  // an earlier agent began to deliver this ticket and never ended
};

#endif  // KVSPL_KSPOOLER_JOB_THREAD_ARGS_H_
