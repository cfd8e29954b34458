// WaitForWriterRelease: the bounded wait while a printer driver still holds a spool file open.
//
// The driver writes a ticket or a print file while it holds it, so what the file holds is whole
// only once it has let go. The wait looks at the file every `poll` and asks the in-use probe
// (platform/operating_system.h) whether anybody else still holds it. It ends when nobody does,
// or when the caller's `enough` says the file already holds what the caller waits for, or when
// the bound (a setting: wait_bound.h) is reached first.
//
// `enough` is cheap (a look at the file's size, say) and is asked first on every poll; the probe
// costs more, so a wait that has `enough` may run it on every Nth poll only.

#ifndef KVSPL_KSPOOLER_WRITER_WAIT_H_
#define KVSPL_KSPOOLER_WRITER_WAIT_H_

#include <chrono>
#include <functional>

#include "base/ckstring.h"
#include "kspooler/wait_bound.h"

struct WriterWait {
  // Time between two looks at the file.
  std::chrono::milliseconds poll;
  // Asked on every poll before anything else; true ends the wait as if the writer had let go.
  // None: only the writer's release ends it.
  std::function<bool()> enough = {};
  // The in-use probe runs on every Nth poll, the first time on the Nth; 1: on every poll.
  int pollsPerInUseTest = 1;
};

// True once the writer has let go of `path` (or `enough` said so), false when `bound` was
// reached first. A file nobody holds, or that does not exist, ends the wait at the first probe.
[[nodiscard]] bool WaitForWriterRelease(const CKString& path, const WaitBound& bound,
                                        const WriterWait& wait);

#endif  // KVSPL_KSPOOLER_WRITER_WAIT_H_
