/*
 * Runs a stream socket over the POSIX calls, with handle_ as the state that each operation checks
 * first. Create makes the descriptor, Connect reaches the peer within a time limit, and Send and
 * Receive then move bytes, with WaitUntilReady to sleep on after kWouldBlock. Connect, Send and
 * Receive sort an errno into last_failure_, while kWouldBlock leaves it untouched.
 */
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/deadline.h"
#include "platform/posix/socket_failure.h"
#include "platform/socket.h"

namespace kvspl {

namespace {

bool SetFlag(int descriptor, int flag, bool on) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? (flags | flag) : (flags & ~flag);
  // F_SETFL replaces the whole set of status flags, so the others are carried over from F_GETFL;
  // the call is skipped when nothing would change.
  return wanted == flags || fcntl(descriptor, F_SETFL, wanted) == 0;
}

bool SetIntOption(int descriptor, int option, int value) {
  return setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

// poll for `events`, retried after signals; `timeout` below zero waits without limit. The
// revents, 0 after the time-out, -1 on a failure.
int PollFor(int descriptor, short events, std::chrono::milliseconds timeout) {
  // Fixed once, before the loop, so signals cannot stretch the wait: a 500 ms wait interrupted
  // after 200 ms polls again for about 300 ms.
  const Deadline deadline = timeout.count() < 0 ? Deadline::Never() : Deadline::In(timeout);
  for (;;) {
    pollfd entry{descriptor, events, 0};
    const int ready = poll(&entry, 1, deadline.RemainingMs());
    // This may be POLLERR or POLLHUP, which poll reports unasked, so a positive result does not
    // prove that `events` came true.
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool Socket::Create(int family) {
  // An object may be reused; overwriting handle_ while it still held a descriptor would leak that
  // one.
  Close();
  handle_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return IsOpen();
}

bool Socket::Connect(const sockaddr* address, int length, std::chrono::milliseconds timeout) {
  if (!IsOpen() || address == nullptr || length <= 0) return false;
  const bool was_blocking = (fcntl(static_cast<int>(handle_), F_GETFL) & O_NONBLOCK) == 0;
  // Connect without blocking and wait for the outcome, so that a bound can be put on the wait and
  // a signal cannot leave the attempt half done.
  if (!SetFlag(static_cast<int>(handle_), O_NONBLOCK, true)) return false;
  bool connected = connect(static_cast<int>(handle_), address, static_cast<socklen_t>(length)) == 0;
  int error = connected ? 0 : errno;
  if (!connected && (error == EINPROGRESS || error == EINTR)) {
    // Zero or less means no limit here, unlike in WaitUntilReady, where it means not to wait at
    // all.
    const auto limit = timeout.count() > 0 ? timeout : std::chrono::milliseconds(-1);
    const int revents = PollFor(static_cast<int>(handle_), POLLOUT, limit);
    if (revents > 0) {
      // A socket turns ready when the attempt ends, well or badly, and SO_ERROR tells which. A
      // refused attempt leaves ECONNREFUSED in `error`, which becomes kRefused below.
      socklen_t size = sizeof(error);
      if (getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
      connected = error == 0;
    } else {
      error = revents == 0 ? ETIMEDOUT : errno;
    }
  }
  if (!connected) last_failure_ = posix::SocketFailureOf(error);
  // The caller's blocking mode comes back after a failed attempt too; if it cannot be restored,
  // even an established connection is reported as false.
  if (was_blocking && !SetFlag(static_cast<int>(handle_), O_NONBLOCK, false)) return false;
  return connected;
}

bool Socket::SetSendBufferSize(int bytes) {
  return IsOpen() && SetIntOption(static_cast<int>(handle_), SO_SNDBUF, bytes);
}

// The size of the whole send buffer, not the part still free. Linux doubles the value it is given,
// so 65536 set through SetSendBufferSize can read back as 131072.
int Socket::SendBufferRoom() const {
  int value = 0;
  socklen_t length = sizeof(value);
  if (!IsOpen() ||
      getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_SNDBUF, &value, &length) != 0) {
    return -1;
  }
  return value;
}

int Socket::SegmentSize() const {
  int value = 0;
  socklen_t length = sizeof(value);
  if (!IsOpen() ||
      getsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_MAXSEG, &value, &length) != 0) {
    return -1;
  }
  return value;
}

// Set before connecting, the limit also goes into the segment size announced to the peer.
bool Socket::LimitSegmentSize(int bytes) {
  return IsOpen() && bytes > 0 &&
         setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof(bytes)) == 0;
}

bool Socket::SetNoDelay(bool on) {
  const int value = on ? 1 : 0;
  return IsOpen() && setsockopt(static_cast<int>(handle_), IPPROTO_TCP, TCP_NODELAY, &value,
                                sizeof(value)) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return IsOpen() && SetIntOption(static_cast<int>(handle_), SO_RCVBUF, bytes);
}

// On with 0 seconds makes close discard unsent data and reset the connection.
bool Socket::SetLinger(bool on, int seconds) {
  if (!IsOpen()) return false;
  const linger value{on ? 1 : 0, seconds};
  return setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0;
}

bool Socket::SetNonBlocking(bool on) {
  return IsOpen() && SetFlag(static_cast<int>(handle_), O_NONBLOCK, on);
}

// May take fewer bytes than `size`, and the caller must send the rest. MSG_NOSIGNAL turns the
// SIGPIPE of a lost connection into EPIPE, recorded as kReset.
int Socket::Send(const void* data, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  ssize_t sent;
  do {
    sent = send(static_cast<int>(handle_), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
  last_failure_ = posix::SocketFailureOf(errno);
  return kFailed;
}

int Socket::Receive(void* buffer, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  ssize_t received;
  do {
    received = recv(static_cast<int>(handle_), buffer, static_cast<size_t>(size), 0);
  } while (received < 0 && errno == EINTR);
  // For a `size` above 0, a result of 0 means the peer has finished sending; it is not a failure.
  if (received >= 0) return static_cast<int>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
  last_failure_ = posix::SocketFailureOf(errno);
  return kFailed;
}

// Ends only the sending direction: queued data still goes out, and Receive keeps working.
bool Socket::ShutdownSend() {
  return IsOpen() && shutdown(static_cast<int>(handle_), SHUT_WR) == 0;
}

bool Socket::WaitUntilReady(bool forSend, bool forReceive,
                            std::chrono::milliseconds timeout) const {
  // A closed socket counts as ready, as does a failed poll below, so the caller goes on to Send or
  // Receive and gets the error there; false means only that the time ran out.
  if (!IsOpen()) return true;
  const short events = static_cast<short>((forSend ? POLLOUT : 0) | (forReceive ? POLLIN : 0));
  // With no events poll still reports errors and hang-ups, which is what ends such a wait.
  return PollFor(static_cast<int>(handle_), events,
                 std::max(timeout, std::chrono::milliseconds(0))) != 0;
}

int64_t Socket::UnacknowledgedBytes() const {
  int queued = 0;
  if (!IsOpen() || ioctl(static_cast<int>(handle_), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

Socket::Acknowledged Socket::AllSentAcknowledged(uint64_t /*handed*/) const {
  // SIOCOUTQ counts what was written and not yet acknowledged, unsent bytes included.
  const int64_t queued = UnacknowledgedBytes();
  // A closed socket or a failed ioctl must not pass for an empty queue, so it gets an answer of
  // its own.
  if (queued < 0) return Acknowledged::kUnknown;
  return queued == 0 ? Acknowledged::kAll : Acknowledged::kNotAll;
}

bool Socket::Close() {
  if (!IsOpen()) return true;
  // Linux releases the descriptor even when close reports EINTR; never retry it, the number may
  // already belong to another thread's file.
  const int result = close(static_cast<int>(handle_));
  handle_ = kClosed;
  return result == 0 || errno == EINTR;
}

}  // namespace kvspl
