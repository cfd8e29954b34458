// FileSender with sendfile(2). With no offset given, sendfile reads from the file's own offset and
// moves it on, as read does, so the follower's offset bookkeeping stays what it is.
//
// sendfile has no MSG_NOSIGNAL: a send on a connection the printer has closed raises SIGPIPE.
// The signal is blocked on the sending thread for the object's life (it is directed at the thread
// that sent), so sendfile fails with EPIPE instead, and the destructor takes off what was raised.

#include <sys/sendfile.h>

#include <atomic>
#include <cerrno>

#include "platform/file_sender.h"
#include "platform/posix/sigpipe_blocked.h"
#include "platform/posix/socket_failure.h"

namespace kvspl {

namespace {

std::atomic<bool> refuse_for_testing{false};
std::atomic<int> refusals_for_testing{0};

}  // namespace

struct FileSender::SystemState {
  posix::SigpipeBlocked no_sigpipe;
};

FileSender::FileSender(Socket& socket) : socket_(socket), state_(std::make_unique<SystemState>()) {}

FileSender::~FileSender() = default;

int FileSender::Send(SpoolFile& file, int size) {
  if (refuse_for_testing.load()) {
    refusals_for_testing.fetch_add(1);
    return kRefused;
  }
  if (!socket_.IsOpen() || size < 0) return Socket::kFailed;
  // A closed file is the caller's read failure to report.
  if (file.descriptor_ < 0) return kRefused;
  ssize_t sent;
  do {
    sent = sendfile(static_cast<int>(socket_.handle_), file.descriptor_, nullptr,
                    static_cast<size_t>(size));
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) {
    file.SentFrom(sent);
    return static_cast<int>(sent);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Socket::kWouldBlock;
  const Socket::Failure failure = posix::SocketFailureOf(errno);
  // EINVAL or ENOSYS (no sendfile from this file system), EIO or ENOMEM (reading the file):
  // the copy path meets the same file and reports what it finds.
  if (failure == Socket::Failure::kOther) return kRefused;
  socket_.last_failure_ = failure;
  return Socket::kFailed;
}

void FileSender::RefuseForTesting(bool refuse) {
  if (refuse) refusals_for_testing.store(0);
  refuse_for_testing.store(refuse);
}

int FileSender::RefusalsForTesting() { return refusals_for_testing.load(); }

}  // namespace kvspl
