// The local object namespace: the directory in which the agent's named kernel objects (the
// per-directory instance mutexes and the shared ready event) live as files, so that every agent
// and every launcher of one user (or of one KVSPL_OBJECT_DIR) sees the same objects.
//
// The directory is $KVSPL_OBJECT_DIR; else /run/kvspl for root, $XDG_RUNTIME_DIR/kvspl for other
// users, and /tmp/kvspl-<uid> where no runtime directory is set. It is created (mode 0755, so
// that other users may wait on the ready event) when it is missing; its parent must exist.
//
// An object's file is named "<kind>.<name>": the kind keeps a mutex and an event of the same name
// apart. Object names compare with letter case, as kernel object names do. A name too long for a
// file name keeps its first bytes and gets a digest of the whole name, so the same name always
// gives the same file and different names (letter case included) give different files.

#ifndef KVSPL_PLATFORM_POSIX_OBJECT_DIRECTORY_H_
#define KVSPL_PLATFORM_POSIX_OBJECT_DIRECTORY_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/ckstring.h"
#include "platform/instance_mutex.h"
#include "platform/named_event.h"

namespace kvspl {

// The object directory for this process, from the environment (see above).
std::string ObjectDirectoryPath();

// Creates `directory` (mode 0755) when it does not exist. False, with the reason in `error`, when
// it cannot be made or is not a usable directory: the /tmp fallback must be a real directory
// owned by this user, so another user cannot plant one there.
bool EnsureObjectDirectory(const std::string& directory, std::string* error);

// The file name (no directory) that stands for the object `name` of `kind`. A '/' in the name,
// which no file name may hold, is stored as '_'.
std::string ObjectFileName(std::string_view kind, const CKString& name);

// The objects in a given object directory rather than this process's: for a launcher that serves
// another directory (the CUPS backend) and for tests that keep their objects apart.
std::unique_ptr<InstanceMutex> CreateInstanceMutexIn(const std::string& directory,
                                                     const CKString& name,
                                                     InstanceMutex::Status* status,
                                                     std::string* error = nullptr);
std::unique_ptr<NamedEvent> CreateNamedEventIn(const std::string& directory, const CKString& name,
                                               std::string* error = nullptr);
std::unique_ptr<NamedEvent> OpenNamedEventForWaitingIn(const std::string& directory,
                                                       const CKString& name, int timeout_ms,
                                                       std::string* error = nullptr);

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_POSIX_OBJECT_DIRECTORY_H_
