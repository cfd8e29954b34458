// WaitWhileHeld: the bounded wait while a writer still holds a file open.
//
// What a writer puts in a file is whole only once it has let go of it. The wait looks at the
// file every `poll` and asks a probe whether it is still held; it ends when the probe says no,
// or when the caller's `enough` says the file already holds what the caller waits for, or when
// the deadline passes first. Which holders count is the probe's to say: the agent waits until
// nobody else holds a spool file at all (operating_system.h), the cloud upload until nobody
// holds its file open for writing (source_file.h).
//
// `enough` is cheap (a look at the file's size, say) and is asked first on every poll; the probe
// costs more, so a wait that has `enough` may run it on every Nth poll only.

#ifndef KVSPL_PLATFORM_WRITER_WAIT_H_
#define KVSPL_PLATFORM_WRITER_WAIT_H_

#include <chrono>
#include <functional>

#include "platform/deadline.h"

struct WriterWait {
  // Time between two looks at the file.
  std::chrono::milliseconds poll;
  // Asked on every poll before anything else; true ends the wait as if the writer had let go.
  // None: only the writer's release ends it.
  std::function<bool()> enough = {};
  // The probe runs on every Nth poll, the first time on the Nth; 1: on every poll.
  int pollsPerInUseTest = 1;
};

// True once `held` has answered false (or `enough` true), false when `deadline` passed first.
// With a probe on every poll, a file nobody holds ends the wait at the first look, before any
// pause.
[[nodiscard]] bool WaitWhileHeld(const std::function<bool()>& held, const Deadline& deadline,
                                 const WriterWait& wait);

#endif  // KVSPL_PLATFORM_WRITER_WAIT_H_
