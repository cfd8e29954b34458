/*
 * Finds out whether a file is held open, and deletes the matching files of one directory. The
 * in-use check first tries for a write lease and turns to the /proc walk when the attempt gives no
 * clear answer. Deletion works through the open directory's descriptor and does not descend into
 * sub-directories.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_pattern.h"
#include "platform/operating_system.h"
#include "platform/posix/open_descriptors.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::IsOpenAnywhere;
using kvspl::posix::OpenFor;

bool OperatingSystem::IsFileInUse(const CKString& path) const {
  const std::string name = path.ToFileName();
  struct stat target {};
  if (stat(name.c_str(), &target) != 0) return false;  // no file, no user
  if (!S_ISREG(target.st_mode)) return IsOpenAnywhere(target, OpenFor::kAnything);

  kvspl::posix::IgnoreLeaseBreakSignal();
  // O_NONBLOCK also makes the open fail rather than wait when another process holds a conflicting
  // lease; the /proc walk then decides.
  kvspl::posix::UniqueFd probe(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (probe.get() >= 0) {
    // The grant alone is the answer, so the lease is given back at once: while it is held, another
    // process's open would have to wait for it.
    if (fcntl(probe.get(), F_SETLEASE, F_WRLCK) == 0) {
      fcntl(probe.get(), F_SETLEASE, F_UNLCK);
      return false;
    }
    if (errno == EAGAIN || errno == EBUSY) return true;
    // EACCES (not the owner), EINVAL (leases off or not supported here): look the slow way,
    // without our own probe descriptor in the picture.
    probe.reset();
  }
  return IsOpenAnywhere(target, OpenFor::kAnything);
}

bool OperatingSystem::DeleteDirectory(const CKString& directory, const CKString& pattern) {
  DIR* dir = opendir(directory.ToFileName().c_str());
  if (dir == nullptr) return false;
  bool all_deleted = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesFilePattern(CKString::FromFileName(name), pattern)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;  // files only, never a sub-directory
    // ENOENT means somebody else removed the file first, which is the wanted result. Another
    // failure is remembered while the loop goes on, so one stubborn file does not keep the rest.
    if (unlinkat(dirfd(dir), name.c_str(), 0) != 0 && errno != ENOENT) all_deleted = false;
  }
  closedir(dir);
  return all_deleted;
}
