// The instance mutex as a kernel mutex in the session's object namespace.
//
// The name carries no namespace prefix, so it lives in the session's local namespace, where a
// backslash separates namespace directories: "X_C:\Spool\" would name an object "Spool" inside a
// directory "X_C:" that does not exist. Every backslash is therefore stored as '_' (the spool
// directory C:\Spool\Jobs\ gives "<prefix>_C:_Spool_Jobs_"), as the core already does with '/'.
// Two directory texts that differ only in which separator they use thus share one mutex, which
// is what a guard of one directory wants; letter case is kept, as kernel names compare with it.
//
// A second Create of a held name, in this process or another, finds the object and reports
// kAlreadyExists; the kernel destroys the object with its last handle, so a holder that dies
// leaves no lock behind (a mutex abandoned while a late duplicate still has it open lives only as
// long as that duplicate, which closes it at once).

#include "platform/instance_mutex.h"
#include "platform/win32/kernel_handle.h"

using kvspl::win32::KernelHandle;

struct InstanceMutex::Lock {
  KernelHandle mutex;
};

InstanceMutex::InstanceMutex(std::unique_ptr<Lock> lock) : lock_(std::move(lock)) {}

InstanceMutex::~InstanceMutex() {
  // Released by the thread that created it (the agent's main thread); from another thread the
  // release fails and closing the last handle ends the object all the same.
  if (lock_ && lock_->mutex.valid()) ReleaseMutex(lock_->mutex.get());
}

std::unique_ptr<InstanceMutex> InstanceMutex::Create(const CKString& name, Status* status,
                                                     std::string* error) {
  std::u16string object_name = name.str();
  for (char16_t& c : object_name) {
    if (c == u'\\') c = u'_';
  }
  KernelHandle mutex(
      CreateMutexW(nullptr, TRUE, reinterpret_cast<const wchar_t*>(object_name.c_str())));
  const DWORD created = GetLastError();
  if (!mutex.valid()) {
    *status = Status::kFailed;
    if (error) *error = "CreateMutexW: " + kvspl::win32::DescribeKernelError(created);
    return nullptr;
  }
  if (created == ERROR_ALREADY_EXISTS) {
    *status = Status::kAlreadyExists;
    return nullptr;
  }
  *status = Status::kOwned;
  return std::make_unique<InstanceMutex>(std::make_unique<Lock>(Lock{std::move(mutex)}));
}
