// UdpPeer: the other end of a UdpSocket in the seam's tests, a datagram socket on 127.0.0.1 that
// receives from anyone and answers the last sender.

#ifndef KVSPL_TESTS_PLATFORM_UDP_PEER_H_
#define KVSPL_TESTS_PLATFORM_UDP_PEER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace kvspl::test {

class UdpPeer {
 public:
  UdpPeer();  // bound to a free port of 127.0.0.1; throws when it cannot be
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // The peer's address, for UdpSocket::Connect.
  const sockaddr* address() const;
  int address_length() const;

  // The next datagram within `timeout`, remembering its sender; nothing when none came.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Sends `bytes` to the last sender, from this peer, or from `other`'s port.
  void Answer(const std::string& bytes);
  void AnswerFrom(UdpPeer& other, const std::string& bytes);

  // A port of 127.0.0.1 that was free a moment ago, where nothing listens.
  static uint16_t FreePort();

  // Whether this system tells a connected datagram socket of a peer's "port unreachable":
  // Linux and Windows do, Wine does not (the wait then ends at its bound).
  static bool RefusalIsReported();

 private:
  intptr_t handle_ = -1;
  alignas(8) unsigned char address_[128] = {};
  int address_length_ = 0;
  alignas(8) unsigned char sender_[128] = {};
  int sender_length_ = 0;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_UDP_PEER_H_
