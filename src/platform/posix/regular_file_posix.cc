#include <fcntl.h>

#include <cerrno>

#include "platform/posix/regular_file.h"

namespace kvspl::posix {

UniqueFd OpenRegularFile(const std::string& path, struct stat* st) {
  // O_NOFOLLOW: a link named like a print file would hand us whatever file it points to, with
  // our rights. O_NONBLOCK: a FIFO would otherwise block the open until a writer comes, and a
  // device may wait for its hardware; both are refused below without ever being read.
  UniqueFd fd;
  do {
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  } while (!fd.valid() && errno == EINTR);
  if (!fd.valid()) return fd;
  struct stat own {};
  if (st == nullptr) st = &own;
  if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

}  // namespace kvspl::posix
