#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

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

int64_t ReadFully(int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t chunk = std::min<size_t>(count - done, std::numeric_limits<ssize_t>::max());
    const ssize_t got = ::read(fd, bytes + done, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

}  // namespace kvspl::posix
