// Socket: one TCP connection to a device, with the few calls a raw print transport needs.
//
// The calls mirror the BSD socket calls they stand for, one to one, so a transport reads as the
// sequence of socket operations it performs. Failures are reported, never thrown; what the
// transport must tell apart is only "would block" (a non-blocking socket that cannot take or give
// data now) from every other failure.
//
// Sends never end the process (no SIGPIPE on Linux): a device that reset the connection makes Send
// fail, nothing more. No program the agent starts inherits a printer connection.
//
// Closing follows the linger option: with SetLinger(true, 0) a close resets the connection (the
// device sees an abort, not a complete job); with SetLinger(false, 0) it is the graceful close.
// The destructor closes a socket that is still open, under whatever linger option is in force.

#ifndef KVSPL_PLATFORM_SOCKET_H_
#define KVSPL_PLATFORM_SOCKET_H_

#include <chrono>
#include <cstdint>

struct sockaddr;

namespace kvspl {

class Socket {
 public:
  // Results of Send and Receive that are not byte counts.
  static constexpr int kWouldBlock = -1;
  static constexpr int kFailed = -2;

  // Why the last Connect, Send or Receive failed, as far as a log needs to tell.
  enum class Failure {
    kNone,
    kRefused,      // nothing listens at the address
    kTimedOut,     // no answer within the bound (or the system's own time-out)
    kUnreachable,  // no route to the network or host
    kReset,        // the device reset the connection
    kOther,
  };

  Socket() = default;
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new stream socket of `family` (AF_INET, AF_INET6), closing whatever was open. False when it
  // cannot be made.
  bool Create(int family);
  bool IsOpen() const { return handle_ != kClosed; }

  // Connects and returns when the connection is made or has failed. A `timeout` above zero
  // bounds the attempt; otherwise only the system's own connect time-out applies. The socket's
  // blocking mode is as it was before.
  bool Connect(const sockaddr* address, int length, std::chrono::milliseconds timeout);

  // SO_SNDBUF, SO_RCVBUF and SO_LINGER; false when the system refuses.
  bool SetSendBufferSize(int bytes);
  bool SetReceiveBufferSize(int bytes);
  bool SetLinger(bool on, int seconds);
  // Non-blocking mode on or off; false when the system refuses.
  bool SetNonBlocking(bool on);
  // TCP_MAXSEG before Connect: the connection's segments carry at most `bytes` of data, also on a
  // link that would allow larger ones; a link whose own limit is smaller keeps its own. False
  // when the system refuses.
  bool LimitSegmentSize(int bytes);
  // TCP_NODELAY: a segment smaller than the connection's largest goes out at once instead of
  // waiting until the device has acknowledged the one before it. False when the system refuses.
  bool SetNoDelay(bool on);

  // What the connection is made of, once connected: the room its send buffer really has (the
  // system may keep more than was asked for; Linux doubles it) and the largest segment it sends
  // (about 1.4 KiB on Ethernet, 64 KiB on a loopback or a tunnel). -1 where the system cannot
  // tell.
  int SendBufferRoom() const;
  int SegmentSize() const;

  // Sends up to `size` bytes: the count the system took (0 only for size 0), kWouldBlock, or
  // kFailed.
  int Send(const void* data, int size);
  // Receives up to `size` bytes: the count (0 when the device has closed its side),
  // kWouldBlock, or kFailed.
  int Receive(void* buffer, int size);
  // Shuts down the sending side: the device reads the end of the data.
  bool ShutdownSend();

  // Waits until a Send could take data (`forSend`) or a Receive has something to report
  // (`forReceive`: data, the device's close, or an error), or until `timeout` has passed. An error
  // or a reset on the connection also ends the wait. Returns whether the wait ended before the
  // time-out; the caller learns what happened from its next Send or Receive.
  bool WaitUntilReady(bool forSend, bool forReceive, std::chrono::milliseconds timeout) const;

  // Bytes that have been sent but that the device has not acknowledged yet; -1 when the system
  // cannot tell. A count that falls shows that the device still takes data.
  int64_t UnacknowledgedBytes() const;

  // Whether the device has acknowledged every byte this socket was given to send, `handed` being
  // their count: none waits to go out and none is in flight. kUnknown where the system cannot
  // tell (Wine).
  enum class Acknowledged { kAll, kNotAll, kUnknown };
  Acknowledged AllSentAcknowledged(uint64_t handed) const;

  // Set by a failed Connect, Send or Receive (kWouldBlock is no failure); kNone until then.
  Failure LastFailure() const { return last_failure_; }

  // Closes the socket. False when the system reported a failure; the socket is closed either way.
  // Closing a closed socket does nothing and returns true.
  bool Close();

 private:
  // Sends from a file on this socket's handle (file_sender.h).
  friend class FileSender;

  // The system's handle: a descriptor on Linux, a SOCKET on Windows (pointer-sized), both -1
  // when closed.
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;
  Failure last_failure_ = Failure::kNone;
};

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_SOCKET_H_
