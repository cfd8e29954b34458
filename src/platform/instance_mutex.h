// InstanceMutex: the named mutex that keeps a second agent away from a spool directory.
//
// Creating it takes ownership at once, as the agent creates its mutex "initially owned"; the
// answer tells a fresh mutex from one that another process already holds. Ownership lasts until
// the object is destroyed. The mutex is a file in the object directory (object_directory.h)
// locked with flock: the kernel drops the lock when its holder dies, however it dies, so a crashed
// agent never leaves a stale lock behind. The file is removed when its holder closes it.

#ifndef KVSPL_PLATFORM_INSTANCE_MUTEX_H_
#define KVSPL_PLATFORM_INSTANCE_MUTEX_H_

#include <memory>
#include <string>

#include "platform/ckstring.h"
#include "platform/object_directory.h"

class InstanceMutex {
 public:
  enum class Status {
    kOwned,          // created, or taken over from a holder that has died
    kAlreadyExists,  // another process holds it
    kFailed,         // the object directory or the lock file cannot be used
  };

  // Takes the mutex `name` in `directory`. Returns it when `status` is kOwned, else null; on
  // kFailed `error` says why.
  static std::unique_ptr<InstanceMutex> Create(
      const CKString& name, Status* status, std::string* error = nullptr,
      const std::string& directory = kvspl::ObjectDirectoryPath());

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
