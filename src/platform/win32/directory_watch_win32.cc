// The directory watch as the system gives it: the directory opened for overlapped I/O and bound
// to an I/O completion port of its own, ReadDirectoryChangesW into the caller's buffer, and
// GetQueuedCompletionStatus to wait. The system writes FILE_NOTIFY_INFORMATION records into the
// watch's own notification buffer; a completion decodes them into changes
// (file_notify_records.h).
//
// The system keeps the changes that happen between two requests in a buffer of its own and
// completes the next request with them at once. When they do not fit that buffer or the
// caller's, the system drops them all and the request completes with no bytes (or with
// ERROR_NOTIFY_ENUM_DIR, reported here the same way): the caller looks at the directory. So on
// Windows a completion holds every record since the last one, or none; it is never split.
//
// A stop request posts a completion with kStopCompletionKey to the port (win32/stop_port.h).
//
// A directory removed while it is watched stays, pending deletion, as long as this watch holds
// it open. Windows then fails the outstanding request, and the wait reports "the directory was
// removed"; Wine (8.0) completes nothing, so there the wait times out, and the directory goes when
// the watch is destroyed.

#include <cstring>
#include <vector>

#include "platform/deadline.h"
#include "platform/directory_watch.h"
#include "platform/file_notify_records.h"
#include "platform/stop_request.h"
#include "platform/win32/kernel_handle.h"
#include "platform/win32/stop_port.h"

using kvspl::win32::KernelHandle;

struct DirectoryWatch::State {
  KernelHandle directory;
  KernelHandle port;
  OVERLAPPED overlapped{};
  // The system writes into it until the outstanding request has completed.
  alignas(DWORD) std::byte buffer[kNotificationBufferSize];
};

namespace {

bool DirectoryGone(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING ||
         error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatch::~DirectoryWatch() {
  State& watch = *state_;
  if (watch.port.valid()) kvspl::win32::UnregisterStopPort(watch.port.get());
  if (outstanding_) {
    // The system writes into the buffer and into `overlapped` until the request has
    // completed: cancel it and take its completion off the port before either goes away.
    CancelIoEx(watch.directory.get(), &watch.overlapped);
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* done = nullptr;
      const BOOL got = GetQueuedCompletionStatus(watch.port.get(), &bytes, &key, &done, INFINITE);
      if (done == &watch.overlapped) break;
      if (!got && done == nullptr) break;  // the port itself failed: nothing more will come
    }
  }
  watch.directory.reset();
  watch.port.reset();
}

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const CKString& directory) {
  auto watch = std::make_unique<DirectoryWatch>(std::make_unique<State>());
  State* state = watch->state_.get();
  state->directory.reset(
      CreateFileW(reinterpret_cast<const wchar_t*>(directory.c_str()), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!state->directory.valid()) {
    watch->failure_ = kvspl::win32::DescribeKernelError(GetLastError());
    return watch;
  }
  // FILE_FLAG_BACKUP_SEMANTICS opens plain files as well; only a directory can be watched.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(state->directory.get(), &info) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    watch->failure_ = kvspl::win32::DescribeKernelError(ERROR_DIRECTORY);
    state->directory.reset();
    return watch;
  }
  state->port.reset(CreateIoCompletionPort(state->directory.get(), nullptr,
                                           kvspl::win32::kChangeCompletionKey, 1));
  if (!state->port.valid()) {
    watch->failure_ =
        "CreateIoCompletionPort: " + kvspl::win32::DescribeKernelError(GetLastError());
    state->directory.reset();
    return watch;
  }
  kvspl::win32::RegisterStopPort(state->port.get());
  return watch;
}

bool DirectoryWatch::Watching() const { return state_->directory.valid(); }

// The system would take a second request as well and fill the two buffers in turn; Request
// issues one at a time.
bool DirectoryWatch::Issue() {
  State& watch = *state_;
  watch.overlapped = OVERLAPPED{};
  if (!ReadDirectoryChangesW(watch.directory.get(), watch.buffer, sizeof watch.buffer, FALSE,
                             FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &watch.overlapped, nullptr)) {
    const DWORD error = GetLastError();
    failure_ = DirectoryGone(error)
                   ? "the directory was removed"
                   : "ReadDirectoryChangesW: " + kvspl::win32::DescribeKernelError(error);
    watch.directory.reset();
    return false;
  }
  return true;
}

DirectoryWatch::WaitResult DirectoryWatch::WaitForCompletion(
    int timeout_ms, std::vector<DirectoryChange>* changes) {
  State& watch = *state_;
  // Once requested, a stop ends every wait, as the first one did.
  if (StopRequested()) return WaitResult::kStopRequested;
  const Deadline deadline = Deadline::TimeoutMs(timeout_ms);
  for (;;) {
    DWORD transferred = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    const BOOL got = GetQueuedCompletionStatus(watch.port.get(), &transferred, &key, &done,
                                               kvspl::win32::WaitMilliseconds(deadline));
    const DWORD error = got ? ERROR_SUCCESS : GetLastError();
    if (done == nullptr) {
      if (got && key == kvspl::win32::kStopCompletionKey) return WaitResult::kStopRequested;
      if (!got && error == WAIT_TIMEOUT) return WaitResult::kTimedOut;
      if (got) continue;  // a stray packet, nothing that concerns this watch: wait on
      failure_ = "GetQueuedCompletionStatus: " + kvspl::win32::DescribeKernelError(error);
      return WaitResult::kFailed;
    }
    outstanding_ = false;
    if (got || error == ERROR_NOTIFY_ENUM_DIR) {
      // No bytes, or ERROR_NOTIFY_ENUM_DIR: the system lost changes.
      *changes =
          got ? DecodeFileNotifyRecords(watch.buffer, transferred) : std::vector<DirectoryChange>();
      return WaitResult::kCompleted;
    }
    failure_ = DirectoryGone(error) ? "the directory was removed"
                                    : kvspl::win32::DescribeKernelError(error);
    watch.directory.reset();
    return WaitResult::kFailed;
  }
}
