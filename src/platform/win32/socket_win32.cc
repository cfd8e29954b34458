// Socket on Winsock. The SOCKET lives in handle_ as an intptr_t (INVALID_SOCKET is ~0, i.e. -1,
// the closed value).
//
// Winsock cannot be asked whether a socket is in non-blocking mode, yet Connect must leave the
// mode as it found it; the sockets switched to non-blocking mode are therefore remembered here,
// by handle, until they are switched back or closed.

// SIO_TCP_INFO is declared for Windows 10 1703 and later only; on an older system the call fails
// at run time and the count is unknown.
#define NTDDI_VERSION 0x0A000003
#include "platform/win32/lean_windows.h"
// windows.h first, then Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "platform/socket.h"
#include "platform/win32/winsock_session.h"

namespace kvspl {

namespace {

using std::chrono::milliseconds;

SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

class NonBlockingSockets {
 public:
  bool Contains(SOCKET socket) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.count(socket) != 0;
  }
  void Set(SOCKET socket, bool non_blocking) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (non_blocking) {
      sockets_.insert(socket);
    } else {
      sockets_.erase(socket);
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_set<SOCKET> sockets_;
};

NonBlockingSockets& NonBlocking() {
  static NonBlockingSockets sockets;
  return sockets;
}

bool SetMode(SOCKET socket, bool non_blocking) {
  u_long value = non_blocking ? 1 : 0;
  if (ioctlsocket(socket, FIONBIO, &value) != 0) return false;
  NonBlocking().Set(socket, non_blocking);
  return true;
}

bool SetIntOption(SOCKET socket, int option, int value) {
  return setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                    sizeof(value)) == 0;
}

// A select timeval for `timeout`; null (no limit) for a negative one.
timeval* ToTimeval(milliseconds timeout, timeval& storage) {
  if (timeout.count() < 0) return nullptr;
  const auto ms = std::min<milliseconds::rep>(timeout.count(), int64_t{LONG_MAX} * 1000);
  storage.tv_sec = static_cast<long>(ms / 1000);
  storage.tv_usec = static_cast<long>((ms % 1000) * 1000);
  return &storage;
}

Socket::Failure FailureOf(int error) {
  switch (error) {
    case WSAECONNREFUSED:
      return Socket::Failure::kRefused;
    case WSAETIMEDOUT:
      return Socket::Failure::kTimedOut;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return Socket::Failure::kUnreachable;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return Socket::Failure::kReset;
    default:
      return Socket::Failure::kOther;
  }
}

// SIO_TCP_INFO, version 0 (Windows 10 1703 and later; Wine lacks it): false where the system
// cannot tell.
bool QueryTcpInfo(SOCKET socket, TCP_INFO_v0& info) {
  DWORD version = 0;
  DWORD returned = 0;
  return WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof(version), &info, sizeof(info), &returned,
                  nullptr, nullptr) == 0 &&
         returned >= sizeof(info);
}

}  // namespace

bool Socket::Create(int family) {
  Close();
  if (!win32::WinsockReady()) return false;
  // Not inheritable from the start, so no program started by another thread at the same moment
  // can take the connection with it.
  SOCKET socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (socket == INVALID_SOCKET) return false;
  handle_ = static_cast<intptr_t>(socket);
  return true;
}

bool Socket::Connect(const sockaddr* address, int length, milliseconds timeout) {
  if (!IsOpen() || address == nullptr || length <= 0) return false;
  const SOCKET socket = AsSocket(handle_);
  const bool was_non_blocking = NonBlocking().Contains(socket);
  // Connect without blocking and wait for the outcome with select, so that a bound can be put
  // on the wait.
  if (!SetMode(socket, true)) return false;
  bool connected = connect(socket, address, length) == 0;
  int error = connected ? 0 : WSAGetLastError();
  if (!connected && (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS)) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval storage{};
    const int ready = select(0, nullptr, &writable, &failed,
                             ToTimeval(timeout.count() > 0 ? timeout : milliseconds(-1), storage));
    if (ready > 0) {
      // A failed attempt shows in the exception set; SO_ERROR says why.
      int so_error = 0;
      int size = sizeof(so_error);
      if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size) !=
          0) {
        so_error = WSAGetLastError();
      }
      if (FD_ISSET(socket, &failed) && so_error == 0) so_error = WSAECONNREFUSED;
      error = so_error;
      connected = error == 0;
    } else {
      error = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
    }
  }
  if (!connected) last_failure_ = FailureOf(error);
  if (!was_non_blocking && !SetMode(socket, false)) return false;
  return connected;
}

bool Socket::SetSendBufferSize(int bytes) {
  return IsOpen() && SetIntOption(AsSocket(handle_), SO_SNDBUF, bytes);
}

int Socket::SendBufferRoom() const {
  int value = 0;
  int length = sizeof(value);
  if (!IsOpen() || getsockopt(AsSocket(handle_), SOL_SOCKET, SO_SNDBUF,
                              reinterpret_cast<char*>(&value), &length) != 0) {
    return -1;
  }
  return value;
}

int Socket::SegmentSize() const {
  // TCP_MAXSEG (4 in the Windows SDK; mingw-w64's headers lack the name) can be read from
  // Windows 10 on; older systems and Wine may refuse.
  constexpr int kTcpMaxSeg = 4;
  int value = 0;
  int length = sizeof(value);
  if (!IsOpen() || getsockopt(AsSocket(handle_), IPPROTO_TCP, kTcpMaxSeg,
                              reinterpret_cast<char*>(&value), &length) != 0) {
    return -1;
  }
  return value;
}

bool Socket::LimitSegmentSize(int bytes) {
  // TCP_MAXSEG is 4 in the Windows SDK; mingw-w64's headers lack the name (see SegmentSize).
  constexpr int kTcpMaxSeg = 4;
  return IsOpen() && bytes > 0 &&
         setsockopt(AsSocket(handle_), IPPROTO_TCP, kTcpMaxSeg,
                    reinterpret_cast<const char*>(&bytes), sizeof(bytes)) == 0;
}

bool Socket::SetNoDelay(bool on) {
  const BOOL value = on ? TRUE : FALSE;
  return IsOpen() && setsockopt(AsSocket(handle_), IPPROTO_TCP, TCP_NODELAY,
                                reinterpret_cast<const char*>(&value), sizeof(value)) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return IsOpen() && SetIntOption(AsSocket(handle_), SO_RCVBUF, bytes);
}

bool Socket::SetLinger(bool on, int seconds) {
  if (!IsOpen() || seconds < 0 || seconds > USHRT_MAX) return false;
  const linger value{static_cast<u_short>(on ? 1 : 0), static_cast<u_short>(seconds)};
  return setsockopt(AsSocket(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                    sizeof(value)) == 0;
}

bool Socket::SetNonBlocking(bool on) { return IsOpen() && SetMode(AsSocket(handle_), on); }

int Socket::Send(const void* data, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  const int sent = send(AsSocket(handle_), static_cast<const char*>(data), size, 0);
  if (sent != SOCKET_ERROR) return sent;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return kWouldBlock;
  last_failure_ = FailureOf(error);
  return kFailed;
}

int Socket::Receive(void* buffer, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  const int received = recv(AsSocket(handle_), static_cast<char*>(buffer), size, 0);
  if (received != SOCKET_ERROR) return received;
  const int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return kWouldBlock;
  last_failure_ = FailureOf(error);
  return kFailed;
}

bool Socket::ShutdownSend() { return IsOpen() && shutdown(AsSocket(handle_), SD_SEND) == 0; }

bool Socket::WaitUntilReady(bool forSend, bool forReceive, milliseconds timeout) const {
  if (!IsOpen()) return true;
  const SOCKET socket = AsSocket(handle_);
  fd_set writable;
  fd_set readable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  if (forSend) FD_SET(socket, &writable);
  if (forReceive) FD_SET(socket, &readable);
  // select refuses to wait on no socket at all: a wait for neither direction watches the
  // exception set, where a failed connection shows. A reset ends a wait in either direction,
  // since a Receive or a Send would then fail at once instead of blocking.
  const bool neither = !forSend && !forReceive;
  if (neither) FD_SET(socket, &failed);
  timeval storage{};
  return select(0, forReceive ? &readable : nullptr, forSend ? &writable : nullptr,
                neither ? &failed : nullptr,
                ToTimeval(std::max(timeout, milliseconds(0)), storage)) != 0;
}

int64_t Socket::UnacknowledgedBytes() const {
  if (!IsOpen()) return -1;
  // SIO_TCP_INFO (Windows 10 1703 and later; Wine lacks it): the bytes in flight are those sent
  // and not yet acknowledged. Where the call fails the count is unknown, which the transport
  // takes as "no sign of progress either way".
  TCP_INFO_v0 info{};
  if (!QueryTcpInfo(AsSocket(handle_), info)) return -1;
  return static_cast<int64_t>(info.BytesInFlight);
}

Socket::Acknowledged Socket::AllSentAcknowledged(uint64_t handed) const {
  if (!IsOpen()) return Acknowledged::kUnknown;
  // BytesInFlight leaves out what still waits in the send buffer, so the bytes that went out
  // are counted too: BytesOut less what was sent again. Should BytesOut not count the
  // retransmissions, the difference falls short and the answer errs towards "not all".
  TCP_INFO_v0 info{};
  if (!QueryTcpInfo(AsSocket(handle_), info)) return Acknowledged::kUnknown;
  const uint64_t retransmitted = info.BytesRetrans;
  const uint64_t wentOut = info.BytesOut >= retransmitted ? info.BytesOut - retransmitted : 0;
  return info.BytesInFlight == 0 && wentOut >= handed ? Acknowledged::kAll : Acknowledged::kNotAll;
}

bool Socket::Close() {
  if (!IsOpen()) return true;
  const SOCKET socket = AsSocket(handle_);
  NonBlocking().Set(socket, false);
  handle_ = kClosed;
  // The handle is released even when closesocket reports a failure; never close it twice.
  return closesocket(socket) == 0;
}

}  // namespace kvspl
