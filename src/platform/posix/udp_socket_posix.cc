/*
 * Exchanges datagrams with a single peer over a non-blocking socket. Connect fixes the peer, so
 * the kernel drops datagrams from other senders and can report a refusal, which Receive returns as
 * kRefused. WaitReadable does the waiting, since Receive itself returns at once.
 */
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/deadline.h"
#include "platform/udp_socket.h"

namespace kvspl {

bool UdpSocket::Connect(const sockaddr* address, int length) {
  Close();
  if (address == nullptr || length <= 0) return false;
  const int fd = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (connect(fd, address, static_cast<socklen_t>(length)) != 0) {
    close(fd);
    return false;
  }
  // Stored only once connect has succeeded, so a failed Connect leaves the object closed.
  handle_ = fd;
  return true;
}

bool UdpSocket::Send(const void* data, size_t size) {
  if (!IsOpen()) return false;
  ssize_t sent;
  do {
    sent = send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // False also covers a full send buffer, since the socket never blocks.
  return sent >= 0 && static_cast<size_t>(sent) == size;
}

int UdpSocket::Receive(void* buffer, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  ssize_t received;
  do {
    // MSG_TRUNC: the datagram's whole length, also when it did not fit.
    received = recv(static_cast<int>(handle_), buffer, static_cast<size_t>(size), MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  // A datagram of 700 bytes read into a 512-byte buffer returns 513: the first 512 bytes are
  // there, the rest is lost.
  if (received >= 0) return received > size ? size + 1 : static_cast<int>(received);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
  return errno == ECONNREFUSED ? kRefused : kFailed;
}

bool UdpSocket::WaitReadable(std::chrono::milliseconds timeout) const {
  if (!IsOpen()) return true;
  const Deadline deadline = Deadline::In(timeout);
  for (;;) {
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    const int ready = poll(&entry, 1, deadline.RemainingMs());
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // the next Receive reports it
  }
}

void UdpSocket::Close() {
  if (!IsOpen()) return;
  close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace kvspl
