// The named event as a kernel event in the session's object namespace.
//
// Its security descriptor lets everyone wait on it and only its owner signal it: the creating
// agent's user gets every right, everyone else SYNCHRONIZE alone. This is the safe form
// of a NULL DACL, which would let anybody signal the event, or replace its DACL, before the agent
// is ready. A process that finds the event made by another user cannot open it for signalling;
// it opens it for waiting and its Set fails, as on Linux.
//
// A waiter never creates the event: an event a launcher made would be the launcher's, and the
// agent of another user that opens it later could not signal it. The kernel has no notification
// of an object's creation, so OpenForWaiting looks for it again every kOpenPoll until it
// exists or the time-out passes. Once open, waiting is the kernel's own.

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/deadline.h"
#include "platform/named_event.h"
#include "platform/win32/kernel_handle.h"

// sddl.h after windows.h.
#include <sddl.h>

using kvspl::win32::KernelHandle;

struct NamedEvent::File {
  KernelHandle event;
  bool can_signal = false;
};

namespace {

// The descriptor: the creating user gets every right, the World SID (everyone) SYNCHRONIZE
// (0x00100000) alone. The user is named by its SID rather than by the owner-rights SID "OW",
// which Wine does not match against a token: there a second agent of the same user could not
// signal the event that the first one made.
std::wstring EventSecurity(std::string* error) {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    if (error) *error = "OpenProcessToken: " + kvspl::win32::DescribeKernelError(GetLastError());
    return {};
  }
  const KernelHandle token(raw_token);
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  wchar_t* sid = nullptr;
  if (!GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
    if (error) *error = "the user's SID: " + kvspl::win32::DescribeKernelError(GetLastError());
    return {};
  }
  std::wstring descriptor = L"D:(A;;GA;;;" + std::wstring(sid) + L")(A;;0x100000;;;WD)";
  LocalFree(sid);
  return descriptor;
}

// How often a waiter looks for an event that does not exist yet.
constexpr std::chrono::milliseconds kOpenPoll{50};

const wchar_t* Wide(const CKString& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (memory_ != nullptr) LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  PSECURITY_DESCRIPTOR* out() { return &memory_; }
  PSECURITY_DESCRIPTOR get() const { return memory_; }

 private:
  PSECURITY_DESCRIPTOR memory_ = nullptr;
};

}  // namespace

NamedEvent::NamedEvent(std::unique_ptr<File> file) : file_(std::move(file)) {}

NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::Create(const CKString& name, std::string* error) {
  const std::wstring security = EventSecurity(error);
  if (security.empty()) return nullptr;
  LocalMemory descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1,
                                                            descriptor.out(), nullptr)) {
    if (error) {
      *error = "security descriptor: " + kvspl::win32::DescribeKernelError(GetLastError());
    }
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  auto file = std::make_unique<File>();
  file->event.reset(CreateEventW(&attributes, TRUE, FALSE, Wide(name)));
  file->can_signal = file->event.valid();
  if (!file->event.valid() && GetLastError() == ERROR_ACCESS_DENIED) {
    // Another user's agent made it: wait on it, never signal it.
    file->event.reset(OpenEventW(SYNCHRONIZE, FALSE, Wide(name)));
  }
  if (!file->event.valid()) {
    if (error) *error = "CreateEventW: " + kvspl::win32::DescribeKernelError(GetLastError());
    return nullptr;
  }
  return std::make_unique<NamedEvent>(std::move(file));
}

std::unique_ptr<NamedEvent> NamedEvent::OpenForWaiting(const CKString& name, int timeout_ms,
                                                       std::string* error) {
  const Deadline deadline = Deadline::TimeoutMs(timeout_ms);
  for (;;) {
    KernelHandle event(OpenEventW(SYNCHRONIZE, FALSE, Wide(name)));
    if (event.valid()) {
      auto file = std::make_unique<File>();
      file->event = std::move(event);
      return std::make_unique<NamedEvent>(std::move(file));
    }
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_NOT_FOUND) {
      if (error) *error = "OpenEventW: " + kvspl::win32::DescribeKernelError(failure);
      return nullptr;
    }
    if (deadline.Passed()) {
      if (error) *error = "the event was not created in time";
      return nullptr;
    }
    Sleep(static_cast<DWORD>(std::min(kOpenPoll, deadline.Remaining()).count()));
  }
}

bool NamedEvent::Set() { return file_->can_signal && SetEvent(file_->event.get()); }

bool NamedEvent::IsSignalled() const {
  return WaitForSingleObject(file_->event.get(), 0) == WAIT_OBJECT_0;
}

NamedEvent::WaitResult NamedEvent::Wait(int timeout_ms) {
  switch (WaitForSingleObject(file_->event.get(),
                              timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms))) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return WaitResult::kFailed;
  }
}
