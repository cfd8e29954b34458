// SigpipeBlocked: SIGPIPE held off the calling thread for one scope.
//
// A write to a pipe or FIFO whose reader has gone raises SIGPIPE, which ends a process that has
// not ignored it; write() has no MSG_NOSIGNAL. While an object of this class lives, the signal is
// blocked on this thread, so the write fails with EPIPE instead. Any SIGPIPE raised meanwhile is
// taken off before the old mask returns (one that was already pending is left alone), so nothing
// is delivered late.

#ifndef KVSPL_PLATFORM_POSIX_SIGPIPE_BLOCKED_H_
#define KVSPL_PLATFORM_POSIX_SIGPIPE_BLOCKED_H_

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace kvspl::posix {

class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      const timespec no_wait{};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_SIGPIPE_BLOCKED_H_
