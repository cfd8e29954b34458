#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/deadline.h"
#include "platform/named_event.h"
#include "platform/posix/object_directory.h"
#include "platform/posix/object_file.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::UniqueFd;

struct NamedEvent::File {
  UniqueFd fd;
  std::string path;
  bool writable = false;
  // Found without holders by an opener that may not reset it: what it holds was written by an
  // agent that has died, so it counts as not signalled until the next write.
  bool stale = false;
};

namespace {

bool IsPermissionError(int error) { return error == EACCES || error == EPERM || error == EROFS; }

int FlockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Makes the event file at `path` readable by everyone and already locked exclusively by this
// process before any other can find it: an opener that found it without a holder would take it
// for an event whose holders all died, and a waiter that may not reset it would then ignore the
// creator's first signal. The file is made unnamed (O_TMPFILE) and linked in once it is ready.
// Invalid with errno EEXIST when another process linked its file first; with errno EOPNOTSUPP
// when the file system or /proc does not allow this way, and the caller creates it by name.
UniqueFd CreateLockedEventFile(const std::string& path) {
  const std::string directory = path.substr(0, path.rfind('/'));
  UniqueFd fd(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    if (!IsPermissionError(errno)) errno = EOPNOTSUPP;
    return fd;
  }
  fchmod(fd.get(), 0644);  // waiting is for everyone, whatever the umask
  // Nobody else can reach an unnamed file, so the lock cannot be refused.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    fd.reset();
    errno = EOPNOTSUPP;
    return fd;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    fd.reset();
    errno = (error == EEXIST || IsPermissionError(error)) ? error : EOPNOTSUPP;
  }
  return fd;
}

// Opens the event file at `path`, creating it when missing, and registers this process as a
// holder (a shared flock). `cannot_create` tells a missing file that this process may not make.
std::unique_ptr<NamedEvent::File> OpenEventFile(const std::string& path, std::string* error,
                                                bool* cannot_create) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<NamedEvent::File> {
    if (error) *error = path + ": " + why;
    return nullptr;
  };
  for (int attempt = 0; attempt < kvspl::posix::kObjectFileAttempts; ++attempt) {
    bool writable = true;
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() && errno == EACCES) {
      writable = false;
      fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    }
    if (!fd.valid() && errno == ENOENT) {
      fd = CreateLockedEventFile(path);
      if (!fd.valid() && errno == EOPNOTSUPP) {
        fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      }
      if (!fd.valid() && errno == EEXIST) continue;
      if (!fd.valid() && IsPermissionError(errno)) {
        if (cannot_create) *cannot_create = true;
        return fail(strerror(errno));
      }
      if (fd.valid()) fchmod(fd.get(), 0644);  // waiting is for everyone, whatever the umask
    }
    if (!fd.valid()) return fail(strerror(errno));

    bool stale = false;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // No other holder: a file just made, or one whose holders all died. Either way this is a
      // new event, and a new event is not signalled.
      if (writable) {
        if (ftruncate(fd.get(), 0) != 0) return fail(strerror(errno));
      } else {
        stale = true;
      }
    } else if (errno != EWOULDBLOCK) {
      return fail(strerror(errno));
    }
    if (FlockRetrying(fd.get(), LOCK_SH) != 0) return fail(strerror(errno));
    if (!kvspl::posix::StillNamesFile(fd.get(), path)) continue;  // its last holder removed it
    auto file = std::make_unique<NamedEvent::File>();
    file->fd = std::move(fd);
    file->path = path;
    file->writable = writable;
    file->stale = stale;
    return file;
  }
  return fail("removed and recreated too often");
}

// Reads every pending inotify event; true when one of them is a write to the file.
bool DrainInotify(int fd) {
  alignas(inotify_event) char buffer[4096];
  bool modified = false;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return modified;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) modified = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<File> file) : file_(std::move(file)) {}

NamedEvent::~NamedEvent() {
  if (!file_) return;
  // Only the last holder gets the exclusive lock; it removes the object with its last handle.
  if (flock(file_->fd.get(), LOCK_EX | LOCK_NB) == 0 &&
      kvspl::posix::StillNamesFile(file_->fd.get(), file_->path)) {
    unlink(file_->path.c_str());
  }
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const CKString& name, std::string* error) {
  return kvspl::CreateNamedEventIn(kvspl::ObjectDirectoryPath(), name, error);
}

std::unique_ptr<NamedEvent> NamedEvent::OpenForWaiting(const CKString& name, int timeout_ms,
                                                       std::string* error) {
  return kvspl::OpenNamedEventForWaitingIn(kvspl::ObjectDirectoryPath(), name, timeout_ms, error);
}

std::unique_ptr<NamedEvent> kvspl::CreateNamedEventIn(const std::string& directory,
                                                      const CKString& name, std::string* error) {
  if (!kvspl::EnsureObjectDirectory(directory, error)) return nullptr;
  auto file = OpenEventFile(directory + "/" + kvspl::ObjectFileName("event", name), error, nullptr);
  if (!file) return nullptr;
  return std::make_unique<NamedEvent>(std::move(file));
}

std::unique_ptr<NamedEvent> kvspl::OpenNamedEventForWaitingIn(const std::string& directory,
                                                              const CKString& name, int timeout_ms,
                                                              std::string* error) {
  const std::string path = directory + "/" + kvspl::ObjectFileName("event", name);
  const Deadline deadline = Deadline::TimeoutMs(timeout_ms);
  // A launcher may come before any agent has ever made the object directory; it makes it as an
  // agent would, so it can wait there. Where it may not, the open below says why.
  std::string ignored;
  kvspl::EnsureObjectDirectory(directory, &ignored);
  // Watch the directory before the first attempt, so a creation right after it is not missed.
  UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.valid()) inotify_add_watch(watch.get(), directory.c_str(), IN_CREATE | IN_MOVED_TO);
  for (;;) {
    bool cannot_create = false;
    auto file = OpenEventFile(path, error, &cannot_create);
    if (file) return std::make_unique<NamedEvent>(std::move(file));
    if (!cannot_create || !watch.valid()) return nullptr;
    if (deadline.Passed()) {
      if (error) *error = path + ": not created in time";
      return nullptr;
    }
    pollfd ready{watch.get(), POLLIN, 0};
    if (poll(&ready, 1, deadline.RemainingMs()) < 0 && errno != EINTR) return nullptr;
    DrainInotify(watch.get());
  }
}

bool NamedEvent::Set() {
  if (!file_->writable) return false;
  return pwrite(file_->fd.get(), "1", 1, 0) == 1;
}

bool NamedEvent::IsSignalled() const {
  if (file_->stale) return false;
  char state = 0;
  return pread(file_->fd.get(), &state, 1, 0) == 1 && state == '1';
}

NamedEvent::WaitResult NamedEvent::Wait(int timeout_ms) {
  const Deadline deadline = Deadline::TimeoutMs(timeout_ms);
  UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid()) return WaitResult::kFailed;
  // Through /proc the watch lands on the very file this handle holds, whatever its path names.
  const std::string self = "/proc/self/fd/" + std::to_string(file_->fd.get());
  if (inotify_add_watch(watch.get(), self.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    return WaitResult::kFailed;
  }
  for (;;) {
    if (IsSignalled()) return WaitResult::kSignalled;
    if (deadline.Passed()) return WaitResult::kTimedOut;
    pollfd ready{watch.get(), POLLIN, 0};
    const int woken = poll(&ready, 1, deadline.RemainingMs());
    if (woken < 0 && errno != EINTR) return WaitResult::kFailed;
    if (woken > 0 && DrainInotify(watch.get())) file_->stale = false;
  }
}
