#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <stdexcept>

#include "platform/udp_peer.h"
#include "platform/win32/win32_test_files.h"

namespace kvspl::test {

namespace {

SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

UdpPeer::UdpPeer() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof where;
  if (socket == INVALID_SOCKET ||
      bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      getsockname(socket, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw std::runtime_error("UdpPeer: cannot bind");
  }
  handle_ = static_cast<intptr_t>(socket);
  std::memcpy(address_, &where, sizeof where);
  address_length_ = sizeof where;
}

UdpPeer::~UdpPeer() { closesocket(AsSocket(handle_)); }

const sockaddr* UdpPeer::address() const { return reinterpret_cast<const sockaddr*>(address_); }
int UdpPeer::address_length() const { return address_length_; }

std::optional<std::string> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(AsSocket(handle_), &readable);
  timeval wait{static_cast<long>(timeout.count() / 1000),
               static_cast<long>((timeout.count() % 1000) * 1000)};
  if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return std::nullopt;
  static char buffer[65536];
  int length = sizeof sender_;
  const int n = recvfrom(AsSocket(handle_), buffer, sizeof buffer, 0,
                         reinterpret_cast<sockaddr*>(sender_), &length);
  if (n == SOCKET_ERROR) return std::nullopt;
  sender_length_ = length;
  return std::string(buffer, static_cast<size_t>(n));
}

void UdpPeer::Answer(const std::string& bytes) { AnswerFrom(*this, bytes); }

void UdpPeer::AnswerFrom(UdpPeer& other, const std::string& bytes) {
  sendto(AsSocket(other.handle_), bytes.data(), static_cast<int>(bytes.size()), 0,
         reinterpret_cast<const sockaddr*>(sender_), sender_length_);
}

uint16_t UdpPeer::FreePort() {
  UdpPeer probe;
  return ntohs(reinterpret_cast<const sockaddr_in*>(probe.address())->sin_port);
}

bool UdpPeer::RefusalIsReported() { return !RunningUnderWine(); }

}  // namespace kvspl::test
