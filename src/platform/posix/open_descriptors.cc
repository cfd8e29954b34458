/*
 * Searches /proc for a process that holds a given inode open, and silences SIGIO for callers about
 * to take a lease. The search goes through the numeric process directories and the numeric entries
 * of their fd directories, comparing device and inode with the target's; when only writers matter,
 * a match must also show write access in fdinfo. It ends at the first hit and passes over
 * processes it cannot look into, so false means that none was seen.
 */
#include "platform/posix/open_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/posix/unique_fd.h"

namespace kvspl::posix {
namespace {

bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// True when /proc/<pid>/fdinfo/<fd> says the descriptor was opened for writing.
bool FdInfoSaysWritable(int fdinfo_dir, const char* fd_name) {
  UniqueFd info(openat(fdinfo_dir, fd_name, O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return false;
  char text[512];
  const ssize_t got = read(info.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  // The kernel prints these flags in octal, hence base 8, and strtoul skips the blank after the
  // colon. For example 0100001 leaves access mode 1 (O_WRONLY) and gives true, while 0100000
  // leaves O_RDONLY and gives false.
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) != O_RDONLY;
}

}  // namespace

void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  });
}

bool IsOpenAnywhere(const struct stat& target, OpenFor mode) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!IsDigits(process->d_name)) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to see
    UniqueFd fdinfo;
    if (mode == OpenFor::kWriting) {
      // Without a readable fdinfo the loop below is not entered, and the process counts as holding
      // no writer.
      fdinfo = UniqueFd(open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    while (!found && (mode == OpenFor::kAnything || fdinfo.valid())) {
      const dirent* entry = readdir(fds);
      if (entry == nullptr) break;
      if (!IsDigits(entry->d_name)) continue;
      struct stat st {};
      // The flags value 0 follows the /proc link to the open file itself, so a file renamed or
      // unlinked since it was opened still matches.
      if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        found = mode == OpenFor::kAnything || FdInfoSaysWritable(fdinfo.get(), entry->d_name);
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace kvspl::posix
