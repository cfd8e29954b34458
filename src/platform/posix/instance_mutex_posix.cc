/*
 * Lets one holder at a time own a named object, by an exclusive flock on a file in the object
 * directory. CreateInstanceMutexIn opens or creates the file, locks it without waiting and checks
 * that the path still names it; the open descriptor then carries the lock for the life of the
 * InstanceMutex. The destructor removes the file before the descriptor closes. If the process
 * dies, the kernel drops the lock, and a file left behind can be locked again.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance_mutex.h"
#include "platform/posix/object_directory.h"
#include "platform/posix/object_file.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::UniqueFd;

struct InstanceMutex::Lock {
  UniqueFd fd;
  std::string path;
};

InstanceMutex::InstanceMutex(std::unique_ptr<Lock> lock) : lock_(std::move(lock)) {}

InstanceMutex::~InstanceMutex() {
  // Unlink while still holding the lock: a process that opened the old file meanwhile finds it
  // unlinked after locking it and starts over on a fresh one.
  if (lock_ && kvspl::posix::StillNamesFile(lock_->fd.get(), lock_->path))
    unlink(lock_->path.c_str());
}

std::unique_ptr<InstanceMutex> InstanceMutex::Create(const CKString& name, Status* status,
                                                     std::string* error) {
  return kvspl::CreateInstanceMutexIn(kvspl::ObjectDirectoryPath(), name, status, error);
}

std::unique_ptr<InstanceMutex> kvspl::CreateInstanceMutexIn(const std::string& directory,
                                                            const CKString& name,
                                                            InstanceMutex::Status* status,
                                                            std::string* error) {
  using Status = InstanceMutex::Status;
  auto fail = [&](const std::string& why) -> std::unique_ptr<InstanceMutex> {
    *status = Status::kFailed;
    if (error) *error = why;
    return nullptr;
  };
  std::string directory_error;
  if (!kvspl::EnsureObjectDirectory(directory, &directory_error)) return fail(directory_error);
  const std::string path = directory + "/" + kvspl::ObjectFileName("mutex", name);

  for (int attempt = 0; attempt < kvspl::posix::kObjectFileAttempts; ++attempt) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return fail(path + ": " + strerror(errno));
    // The lock belongs to this one open() of the file, so a second Create in the same process is
    // refused just like one from another process.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        *status = Status::kAlreadyExists;
        return nullptr;
      }
      return fail(path + ": " + strerror(errno));
    }
    // The previous owner may have unlinked the file between open and flock. A lock on that
    // nameless file would not keep out a process that creates the path anew.
    if (!kvspl::posix::StillNamesFile(fd.get(), path)) continue;
    *status = Status::kOwned;
    return std::make_unique<InstanceMutex>(
        std::make_unique<InstanceMutex::Lock>(InstanceMutex::Lock{std::move(fd), path}));
  }
  return fail(path + ": removed and recreated too often");
}
