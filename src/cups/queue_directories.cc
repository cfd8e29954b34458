/*
 * Names the places a queue's agent uses under the state directory and makes the directories among
 * them. The work has two stages with different rights: MakeStateDirectory runs as root and hands a
 * new directory to the agent's user, then EnsureQueueDirectories runs as that user and checks or
 * makes each directory. The paths it works on come from QueuePlace.
 */
#include "cups/queue_directories.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cups/environment.h"

namespace {

constexpr const char* kDefaultStateDir = "/var/spool/kvspl";

// A directory of this user's own that nobody else may change: created 0700 when missing.
bool EnsurePrivateDirectory(const std::string& path, const std::string& user, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "Cannot create " + path + " as the user " + user + ": " + strerror(errno);
    return false;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link to a directory is refused too.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  // 022 picks the write bits of group and others: 0755 passes, while 0770 leaves 020 and is
  // refused.
  if (info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    *error = path + " must belong to the user " + user + " and be writable by nobody else";
    return false;
  }
  return true;
}

}  // namespace

std::string StateDirectory() { return Environment("KVSPL_CUPS_STATE_DIR", kDefaultStateDir); }

// An existing state directory is checked once this process has become the agent's user.
bool MakeStateDirectory(const std::string& path, const AgentUser& user, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;
    *error = "Cannot create the state directory " + path + ": " + strerror(errno);
    return false;
  }
  // The owner is changed through a descriptor opened with O_NOFOLLOW, so a link put at this path
  // is not followed.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool given = fd >= 0 && fchown(fd, user.uid, user.gid) == 0;
  // Saved at once, because close may overwrite errno before the message is built.
  const int reason = errno;
  if (fd >= 0) close(fd);
  if (!given) {
    *error = "Cannot give the state directory " + path + " to the user " + user.name + ": " +
             strerror(reason);
    return false;
  }
  return true;
}

std::string SnmpSilentFile(const std::string& state_dir, const std::string& queue) {
  return state_dir + "/" + queue + ".snmp-silent";
}

AgentPlace QueuePlace(const std::string& state_dir, const std::string& queue,
                      const std::string& program) {
  AgentPlace place;
  place.program = program;
  place.spoolDir = state_dir + "/" + queue + "/";
  place.objectDir = state_dir + "/" + queue + ".objects";
  place.logFile = state_dir + "/" + queue + ".log";
  return place;
}

bool EnsureQueueDirectories(const std::string& state_dir, const AgentPlace& place,
                            const std::string& user_name, std::string* error) {
  std::string spool_dir = place.spoolDir;
  // This relies on QueuePlace ending spoolDir with a slash; without one, the queue's name would
  // lose its last letter.
  spool_dir.pop_back();  // the trailing '/'
  // The state directory comes first because mkdir makes only one level.
  for (const std::string& directory : {state_dir, spool_dir, place.objectDir}) {
    if (!EnsurePrivateDirectory(directory, user_name, error)) return false;
  }
  return true;
}
