// UdpSocket on Winsock. A connected datagram socket learns of the peer's "port unreachable" as
// WSAECONNRESET (or WSAECONNREFUSED) on its next recv, which is what Receive reports as kRefused.

#include "platform/win32/lean_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/udp_socket.h"
#include "platform/win32/winsock_session.h"

namespace kvspl {

namespace {

SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

bool UdpSocket::Connect(const sockaddr* address, int length) {
  Close();
  if (address == nullptr || length <= 0 || !win32::WinsockReady()) return false;
  SOCKET socket = WSASocketW(address->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Systems before Windows 7 SP1 do not know the flag.
    socket =
        WSASocketW(address->sa_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket != INVALID_SOCKET) {
      SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    }
  }
  if (socket == INVALID_SOCKET) return false;
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0 || connect(socket, address, length) != 0) {
    closesocket(socket);
    return false;
  }
  handle_ = static_cast<intptr_t>(socket);
  return true;
}

bool UdpSocket::Send(const void* data, size_t size) {
  if (!IsOpen() || size > static_cast<size_t>(INT_MAX)) return false;
  const int sent =
      send(AsSocket(handle_), static_cast<const char*>(data), static_cast<int>(size), 0);
  return sent != SOCKET_ERROR && static_cast<size_t>(sent) == size;
}

int UdpSocket::Receive(void* buffer, int size) {
  if (!IsOpen() || size < 0) return kFailed;
  const int received = recv(AsSocket(handle_), static_cast<char*>(buffer), size, 0);
  if (received != SOCKET_ERROR) return received;
  switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK:
      return kWouldBlock;
    case WSAEMSGSIZE:  // the buffer holds the datagram's start; the rest is gone
      return size + 1;
    case WSAECONNRESET:
    case WSAECONNREFUSED:
      return kRefused;
    default:
      return kFailed;
  }
}

bool UdpSocket::WaitReadable(std::chrono::milliseconds timeout) const {
  if (!IsOpen()) return true;
  const SOCKET socket = AsSocket(handle_);
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(socket, &readable);
  FD_SET(socket, &failed);
  const auto ms = std::clamp<int64_t>(timeout.count(), 0, int64_t{INT_MAX});
  timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  return select(0, &readable, nullptr, &failed, &wait) != 0;
}

void UdpSocket::Close() {
  if (!IsOpen()) return;
  closesocket(AsSocket(handle_));
  handle_ = kClosed;
}

}  // namespace kvspl
