// Helpers for the files that stand for named objects in the object directory.
//
// Such a file is removed by the last process that holds it, so a process that has just opened
// and locked a path must check that the path still names the file it locked: between its open
// and its lock the previous holder may have unlinked the file, and a lock on an unlinked file
// guards nothing. It then opens the path afresh.

#ifndef KVSPL_PLATFORM_POSIX_OBJECT_FILE_H_
#define KVSPL_PLATFORM_POSIX_OBJECT_FILE_H_

#include <sys/stat.h>

#include <string>

namespace kvspl::posix {

// True when `path` names the file open as `fd`.
inline bool StillNamesFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// How often to open a path afresh before giving up; each retry means another process removed
// the file in the instant between our open and our lock, so a few are plenty.
inline constexpr int kObjectFileAttempts = 100;

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_OBJECT_FILE_H_
