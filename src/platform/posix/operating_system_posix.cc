#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/operating_system.h"
#include "platform/posix/unique_fd.h"

namespace {

// A lease break sends SIGIO to the lease holder, and SIGIO ends a process by default. The probe
// holds its lease for microseconds, but a driver opening the file in that window must not kill
// the agent, so SIGIO is ignored from the first probe on. The agent uses no other SIGIO.
void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  });
}

bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Fallback where leases are unavailable: any descriptor of any process we can see that names the
// same inode.
bool IsOpenAnywhere(const struct stat& target) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!IsDigits(process->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to see
    while (const dirent* entry = readdir(fds)) {
      if (!IsDigits(entry->d_name)) continue;
      struct stat st {};
      if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        found = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace

bool OperatingSystem::IsFileInUse(const CKString& path) const {
  const std::string name = path.ToUtf8();
  struct stat target {};
  if (stat(name.c_str(), &target) != 0) return false;  // no file, no user
  if (!S_ISREG(target.st_mode)) return IsOpenAnywhere(target);

  IgnoreLeaseBreakSignal();
  kvspl::posix::UniqueFd probe(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (probe.get() >= 0) {
    if (fcntl(probe.get(), F_SETLEASE, F_WRLCK) == 0) {
      fcntl(probe.get(), F_SETLEASE, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
    // EACCES (not the owner), EINVAL (leases off or not supported here): look the slow way,
    // without our own probe descriptor in the picture.
    probe.reset();
  }
  return IsOpenAnywhere(target);
}

bool OperatingSystem::DeleteDirectory(const CKString& directory, const CKString& pattern) {
  DIR* dir = opendir(directory.ToUtf8().c_str());
  if (dir == nullptr) return false;
  bool all_deleted = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesFilePattern(CKString::FromUtf8(name), pattern)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // files only, never a sub-directory
    if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) all_deleted = false;
  }
  closedir(dir);
  return all_deleted;
}
