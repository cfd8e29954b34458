/*
 * Binds to port 0 on the loopback address, so the system picks a free port, and keeps the
 * listening socket in `fd` only if every step succeeded.
 */
#include "support/posix/loopback_listener.h"

#include <utility>

namespace kvspl::test {

LoopbackListener::LoopbackListener() {
  posix::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(where);
  // getsockname writes the chosen port back into `where`.
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&where), length) == 0 &&
      listen(listener.get(), 1) == 0 &&
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &length) == 0) {
    fd = std::move(listener);
  }
}

posix::UniqueFd LoopbackListener::Accept() const {
  return posix::UniqueFd(accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace kvspl::test
