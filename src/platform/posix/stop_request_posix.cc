/*
 * Turns SIGTERM and SIGINT into a flag that StopRequested reads and a byte in a pipe, so a thread
 * blocked in poll wakes too.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/posix/termination_pipe.h"
#include "platform/stop_request.h"

namespace {

std::atomic<bool> termination_requested{false};
int pipe_read_fd = -1;
int pipe_write_fd = -1;

void OnTerminationSignal(int) {
  // The signal can land between a failed call and its check of errno, which write here could
  // overwrite.
  const int saved_errno = errno;
  termination_requested.store(true);
  const char byte = 1;
  (void)!write(pipe_write_fd, &byte, 1);  // non-blocking; a full pipe is readable already
  errno = saved_errno;
}

}  // namespace

namespace kvspl::posix {

int TerminationPipeReadFd() { return pipe_read_fd; }

}  // namespace kvspl::posix

void InstallStopRequestHandlers() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  if (pipe_read_fd >= 0) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Both ends are stored before sigaction, so the handler finds a pipe to write to.
  pipe_read_fd = ends[0];
  pipe_write_fd = ends[1];

  struct sigaction request {};
  request.sa_handler = OnTerminationSignal;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &request, nullptr);
  sigaction(SIGINT, &request, nullptr);
}

bool StopRequested() { return termination_requested.load(); }
