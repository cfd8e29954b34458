// UdpSocket: a datagram socket that talks to one peer, for the short question-and-answer
// exchanges of a status protocol (SNMP to a network printer).
//
// Connect fixes the peer (its address and port). From then on the system hands the socket only
// datagrams that come from exactly that address and port; one sent from anywhere else never
// reaches Receive. A peer that has nothing at the port answers with an ICMP "port unreachable",
// which a later Receive reports as kRefused, so a printer without the protocol is known at once
// instead of after a time-out.
//
// The socket never blocks: Receive returns kWouldBlock when nothing is there, and WaitReadable
// waits for a datagram within a bound. Nothing the peer sends can make a call wait longer than
// its bound.

#ifndef KVSPL_PLATFORM_UDP_SOCKET_H_
#define KVSPL_PLATFORM_UDP_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

struct sockaddr;

namespace kvspl {

class UdpSocket {
 public:
  // Results of Receive that are not byte counts.
  static constexpr int kWouldBlock = -1;
  static constexpr int kRefused = -2;  // the peer has nothing at the port
  static constexpr int kFailed = -3;

  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A new non-blocking datagram socket of the address's family, connected to `address` (which
  // carries the port), closing whatever was open. False when it cannot be made.
  bool Connect(const sockaddr* address, int length);
  bool IsOpen() const { return handle_ != kClosed; }

  // Sends one datagram of `size` bytes to the peer; false unless the system took it whole.
  bool Send(const void* data, size_t size);

  // Receives one datagram from the peer into `buffer`: its length, kWouldBlock when none is
  // there, kRefused or kFailed. A datagram longer than `size` is cut to `size` bytes and
  // reported as `size + 1`, so the caller can tell it was cut.
  int Receive(void* buffer, int size);

  // Waits until Receive has something to report (a datagram or an error), at most `timeout`.
  // Returns whether it has.
  bool WaitReadable(std::chrono::milliseconds timeout) const;

  void Close();

 private:
  // A descriptor on Linux, a SOCKET on Windows, both -1 when closed.
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;
};

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_UDP_SOCKET_H_
