/*
 * Reads the machine key's text from a file whose mode passes a check, and can open that file to
 * one group for reading. The mode that the group grant sets, 0640, is one the reader accepts, so
 * the two must change together.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine_key_file.h"
#include "platform/posix/regular_file.h"
#include "platform/posix/unique_fd.h"

namespace kvspl {

// The error starts as kMissing, so a failed open, fstat or read all report that; only a complete
// read sets kNone.
SecretBytes ReadMachineKeyText(const CKString& path, MachineKeyError* error) {
  *error = MachineKeyError::kMissing;
  // O_NONBLOCK keeps a FIFO at this path from blocking the open before fstat can reject it.
  posix::UniqueFd fd(open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {};
  // Modes 0600 and 0640 pass; 0644 and 0660 do not.
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
    *error = MachineKeyError::kUnsafePermissions;
    return {};
  }
  // One line of 64 digits and a line break; anything longer is malformed, so read one byte more
  // than the longest good file to tell.
  SecretBytes text(67);
  const int64_t size = posix::ReadFully(fd.get(), text.data(), text.size());
  if (size < 0) return {};
  if (static_cast<size_t>(size) == text.size()) {
    *error = MachineKeyError::kMalformed;
    return {};
  }
  // Shorter text, even empty, is returned unparsed with kNone.
  text.Truncate(static_cast<size_t>(size));
  *error = MachineKeyError::kNone;
  return text;
}

bool LetGroupReadMachineKey(const CKString& path, const std::string& group, std::string* error) {
  const struct group* entry = getgrnam(group.c_str());
  if (entry == nullptr) {
    *error = "there is no group " + group;
    return false;
  }
  posix::UniqueFd fd(open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  // Owner -1 leaves the owner unchanged. The group changes before the mode, so the former group
  // doesn't gain read access in between.
  if (!fd.valid() || fchown(fd.get(), static_cast<uid_t>(-1), entry->gr_gid) != 0 ||
      fchmod(fd.get(), 0640) != 0) {
    *error =
        "cannot give " + path.ToFileName() + " to the group " + group + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

CKString DefaultMachineKeyPath() { return CKString::FromFileName("/etc/kalvera/cloud.key"); }

const char* MachineKeyProtectionHint() {
  return "a regular file its group cannot write either: chmod 600";
}

// PR_SET_DUMPABLE 0 also keeps other users' debuggers from attaching.
void KeepSecretsOutOfDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace kvspl
