// KernelHandle: owns one kernel object handle (mutex, event, file, completion port) and closes
// it when it goes away. Both "no handle" values the system uses, null and INVALID_HANDLE_VALUE,
// count as empty, so the result of CreateFileW and of CreateEventW can be stored alike. Beside
// it, what waits on such objects and their failures need: a Deadline as a wait's time-out, and an
// error code as text.

#ifndef KVSPL_PLATFORM_WIN32_KERNEL_HANDLE_H_
#define KVSPL_PLATFORM_WIN32_KERNEL_HANDLE_H_

#include "platform/win32/lean_windows.h"

#include <string>
#include <utility>

#include "platform/deadline.h"

namespace kvspl::win32 {

class KernelHandle {
 public:
  KernelHandle() = default;
  explicit KernelHandle(HANDLE handle) : handle_(handle) {}
  ~KernelHandle() { reset(); }
  KernelHandle(KernelHandle&& other) noexcept : handle_(other.release()) {}
  KernelHandle& operator=(KernelHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the handle held; true when there was none or CloseHandle succeeded.
  bool reset(HANDLE handle = nullptr) {
    const bool closed = !valid() || CloseHandle(handle_) != 0;
    handle_ = handle;
    return closed;
  }

 private:
  HANDLE handle_ = nullptr;
};

// What is left of `deadline` as the kernel's waits take a time-out: INFINITE without a limit.
inline DWORD WaitMilliseconds(const Deadline& deadline) {
  const int left = deadline.RemainingMs();
  return left < 0 ? INFINITE : static_cast<DWORD>(left);
}

// The system's text for `error` (a GetLastError code), as UTF-8 without the trailing line end;
// the number itself when the system has no text for it.
std::string DescribeKernelError(DWORD error);

}  // namespace kvspl::win32

#endif  // KVSPL_PLATFORM_WIN32_KERNEL_HANDLE_H_
