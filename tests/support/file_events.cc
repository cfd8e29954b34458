/*
 * Blocks in poll on an inotify descriptor until one open event arrives; opens made before the
 * watch was added do not count.
 */
#include "support/file_events.h"

#include <poll.h>
#include <sys/inotify.h>

#include "platform/posix/unique_fd.h"

namespace kvspl::test {

bool WaitForAnOpen(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  posix::UniqueFd watch(inotify_init1(IN_CLOEXEC));
  if (!watch.valid() || inotify_add_watch(watch.get(), file.c_str(), IN_OPEN) < 0) return false;
  pollfd ready{watch.get(), POLLIN, 0};
  return poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace kvspl::test
