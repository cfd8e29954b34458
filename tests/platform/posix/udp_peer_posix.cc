/*
 * Plays the remote end of a datagram exchange on loopback with one blocking IPv4 socket. The
 * constructor binds it and stores the resulting address; Receive records where a datagram came
 * from, and both answer methods send there, so a Receive must have succeeded first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/udp_peer.h"

namespace kvspl::test {

UdpPeer::UdpPeer() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof where;
  // The port is still zero here, so bind lets the kernel pick one; getsockname then writes the
  // chosen port into `where`.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    throw std::runtime_error("UdpPeer: cannot bind");
  }
  handle_ = fd;
  std::memcpy(address_, &where, sizeof where);
  address_length_ = sizeof where;
}

UdpPeer::~UdpPeer() { close(static_cast<int>(handle_)); }

const sockaddr* UdpPeer::address() const { return reinterpret_cast<const sockaddr*>(address_); }
int UdpPeer::address_length() const { return address_length_; }

std::optional<std::string> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd entry{static_cast<int>(handle_), POLLIN, 0};
  if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut.
  char buffer[65536];
  socklen_t length = sizeof sender_;
  const ssize_t n = recvfrom(static_cast<int>(handle_), buffer, sizeof buffer, 0,
                             reinterpret_cast<sockaddr*>(sender_), &length);
  if (n < 0) return std::nullopt;
  sender_length_ = static_cast<int>(length);
  // An empty datagram yields an empty string, distinct from the nullopt of a timeout.
  return std::string(buffer, static_cast<size_t>(n));
}

void UdpPeer::Answer(const std::string& bytes) { AnswerFrom(*this, bytes); }

void UdpPeer::AnswerFrom(UdpPeer& other, const std::string& bytes) {
  // `other` lends only its socket, hence its source port; the destination is this object's last
  // sender.
  sendto(static_cast<int>(other.handle_), bytes.data(), bytes.size(), 0,
         reinterpret_cast<const sockaddr*>(sender_), static_cast<socklen_t>(sender_length_));
}

// The probe's destructor releases the port on return.
uint16_t UdpPeer::FreePort() {
  UdpPeer probe;
  return ntohs(reinterpret_cast<const sockaddr_in*>(probe.address())->sin_port);
}

bool UdpPeer::RefusalIsReported() { return true; }

}  // namespace kvspl::test
