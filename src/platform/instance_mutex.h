// InstanceMutex: the named mutex that keeps a second agent away from a spool directory.
//
// Creating it takes ownership at once, as the agent creates its mutex "initially owned"; the
// answer tells a fresh mutex from one that another process already holds. Ownership lasts until
// the object is destroyed, and the system drops it when its holder dies, however it dies, so a
// crashed agent never leaves a stale lock behind.
//
// Windows: a kernel mutex (CreateMutexW) in the session's namespace. Linux: a file in the object
// directory (posix/object_directory.h) locked with flock, removed when its holder closes it.

#ifndef KVSPL_PLATFORM_INSTANCE_MUTEX_H_
#define KVSPL_PLATFORM_INSTANCE_MUTEX_H_

#include <memory>
#include <string>

#include "base/ckstring.h"

class InstanceMutex {
 public:
  enum class Status {
    kOwned,          // created, or taken over from a holder that has died
    kAlreadyExists,  // another process holds it
    kFailed,         // the object directory or the lock file cannot be used
  };

  // Takes the mutex `name`. Returns it when `status` is kOwned, else null; on kFailed `error`
  // says why.
  static std::unique_ptr<InstanceMutex> Create(const CKString& name, Status* status,
                                               std::string* error = nullptr);

  // The held lock; only Create makes one.
  struct Lock;
  explicit InstanceMutex(std::unique_ptr<Lock> lock);
  ~InstanceMutex();
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;

 private:
  std::unique_ptr<Lock> lock_;
};

#endif  // KVSPL_PLATFORM_INSTANCE_MUTEX_H_
