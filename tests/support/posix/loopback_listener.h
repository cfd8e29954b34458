// A TCP listener on a port of the loopback address that the system picks, for the seam's tests
// that need the far end of a connection on the same machine.

#ifndef KVSPL_TESTS_SUPPORT_POSIX_LOOPBACK_LISTENER_H_
#define KVSPL_TESTS_SUPPORT_POSIX_LOOPBACK_LISTENER_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/posix/unique_fd.h"

namespace kvspl::test {

struct LoopbackListener {
  // Listening once the constructor returns, or not valid() when the system refused.
  LoopbackListener();

  bool valid() const { return fd.valid(); }
  // Where to connect to, with the port the system gave.
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&where); }
  int address_length() const { return static_cast<int>(sizeof(where)); }
  // The next connection made to it, or an invalid descriptor.
  posix::UniqueFd Accept() const;

  posix::UniqueFd fd;
  sockaddr_in where{};
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_POSIX_LOOPBACK_LISTENER_H_
