// SocketFailureOf: the few kinds of connection failure a log tells apart, from an errno value.
// Shared by the socket and the file sender, which fail on the same connection in the same ways.

#ifndef KVSPL_PLATFORM_POSIX_SOCKET_FAILURE_H_
#define KVSPL_PLATFORM_POSIX_SOCKET_FAILURE_H_

#include <cerrno>

#include "platform/socket.h"

namespace kvspl::posix {

inline Socket::Failure SocketFailureOf(int error) {
  switch (error) {
    case ECONNREFUSED:
      return Socket::Failure::kRefused;
    case ETIMEDOUT:
      return Socket::Failure::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return Socket::Failure::kUnreachable;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return Socket::Failure::kReset;
    default:
      return Socket::Failure::kOther;
  }
}

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_SOCKET_FAILURE_H_
