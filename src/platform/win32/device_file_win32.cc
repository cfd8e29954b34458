// DeviceFile on Windows: a USB printer's device interface (\\?\usb#...), or a pipe standing in
// for one, opened with CreateFileW for overlapped writes.
//
// Each write is one overlapped WriteFile waited on for the stall bound. A write that has not
// completed by then is cancelled; if the device took part of it in the meantime, that counts as
// progress and the rest is written anew, otherwise the write has failed. A completed write means
// the device has taken the data, so Close has nothing left to wait for.
//
// The port status is one overlapped IOCTL_USBPRINT_GET_LPT_STATUS with an event of its own, so
// it can be asked while a write waits. A pipe that stands in for a printer reads its status from
// the file beside it instead (device_file.h).

#include "platform/win32/lean_windows.h"

#include <winioctl.h>

#include <usbprint.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/deadline.h"
#include "platform/device_file.h"
#include "platform/win32/kernel_handle.h"

namespace kvspl::win32 {
namespace {

using std::chrono::milliseconds;

// Retries come quickly at first (a pipe's reader may be just reopening it) and then back off, so
// a printer that another program holds for minutes costs little.
constexpr milliseconds kFirstOpenRetry{10};
constexpr milliseconds kLongestOpenRetry{250};
// WriteFile takes a DWORD count; larger writes go in pieces of this size.
constexpr size_t kLargestWrite = size_t{1} << 30;

// Errors after which the same device may open a moment later: another program holds the
// printer (usbprint opens exclusively), or a pipe has no free instance.
bool MayOpenLater(DWORD error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NOT_READY:
      return true;
    default:
      return false;
  }
}

// OPEN_EXISTING: nothing is ever created where the device should be. `access`: GENERIC_WRITE, or
// with GENERIC_READ for the back channel too.
KernelHandle OpenDevice(const wchar_t* path, milliseconds bound, DWORD access) {
  const Deadline deadline = Deadline::Bound(bound);
  milliseconds pause = kFirstOpenRetry;
  for (;;) {
    KernelHandle handle(CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (handle.valid()) return handle;
    if (!MayOpenLater(GetLastError()) || deadline.Passed()) return KernelHandle();
    Sleep(static_cast<DWORD>(std::min(pause, deadline.Remaining()).count()));
    pause = std::min(pause * 2, kLongestOpenRetry);
  }
}

// How long a port status request may take before it is given up.
constexpr DWORD kPortStatusWaitMs = 2000;
// The most a stand-in's status file is read of.
constexpr DWORD kLongestStandInStatus = 256;

// The words of a pipe stand-in's status file; nothing when there is no such file on a disk.
std::optional<UsbPortStatus> ReadStandInStatus(const std::wstring& path) {
  KernelHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  char words[kLongestStandInStatus];
  DWORD read = 0;
  if (!ReadFile(file.get(), words, sizeof words, &read, nullptr)) return std::nullopt;
  return StandInPortStatus(std::string_view(words, read));
}

class Win32DeviceFile final : public DeviceFile {
 public:
  // `read_event`: only where the device was opened for reading too. `stand_in_status`: for a
  // pipe, the path of its status file; empty for a real device.
  Win32DeviceFile(KernelHandle device, KernelHandle event, milliseconds stall_bound,
                  KernelHandle read_event, std::wstring stand_in_status)
      : device_(std::move(device)),
        event_(std::move(event)),
        stall_bound_(stall_bound),
        stand_in_status_(std::move(stand_in_status)),
        read_event_(std::move(read_event)) {}

  bool Write(const void* bytes, size_t count) override {
    if (!device_.valid() || failed_) return false;
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
      const DWORD taken = WriteOnce(next, std::min(count, kLargestWrite));
      if (taken == 0) break;
      next += taken;
      count -= taken;
    }
    if (count > 0) failed_ = true;
    return count == 0;
  }

  void Close() override { device_.reset(); }

  std::optional<UsbPortStatus> PortStatus() override {
    if (!device_.valid()) return std::nullopt;
    if (!stand_in_status_.empty()) return ReadStandInStatus(stand_in_status_);
    KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return std::nullopt;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    UCHAR status = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(device_.get(), IOCTL_USBPRINT_GET_LPT_STATUS, nullptr, 0, &status,
                         sizeof status, &returned, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return std::nullopt;
      if (WaitForSingleObject(event.get(), kPortStatusWaitMs) != WAIT_OBJECT_0) {
        CancelIoEx(device_.get(), &overlapped);
      }
    }
    // The buffer stays ours until the request has completed or been cancelled.
    if (!GetOverlappedResult(device_.get(), &overlapped, &returned, TRUE) || returned < 1) {
      return std::nullopt;
    }
    return UsbPortStatusFromByte(status);
  }

  // One overlapped ReadFile, waited on for `wait` and taken back after it.
  int ReadBack(void* buffer, size_t size, milliseconds wait) override {
    if (!read_event_.valid()) return kNoBackChannel;
    if (!device_.valid() || gone_) return kGone;
    const Deadline deadline = Deadline::In(wait);
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    ResetEvent(read_event_.get());
    DWORD got = 0;
    const DWORD count = static_cast<DWORD>(std::min(size, kLargestWrite));
    if (!ReadFile(device_.get(), buffer, count, &got, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return Gone();
      if (WaitForSingleObject(read_event_.get(), WaitMilliseconds(deadline)) != WAIT_OBJECT_0) {
        CancelIoEx(device_.get(), &overlapped);
      }
    }
    if (!GetOverlappedResult(device_.get(), &overlapped, &got, TRUE)) {
      if (GetLastError() != ERROR_OPERATION_ABORTED) return Gone();
    }
    // A device that answers at once with nothing is not asked again before the wait is over.
    if (got == 0) Sleep(WaitMilliseconds(deadline));
    return static_cast<int>(got);
  }

 private:
  // One overlapped write of up to `count` bytes, waited on for the stall bound: the bytes the
  // device took, 0 when it failed or took nothing for the whole bound.
  DWORD WriteOnce(const unsigned char* data, size_t count) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_.get();
    ResetEvent(event_.get());
    DWORD taken = 0;
    if (WriteFile(device_.get(), data, static_cast<DWORD>(count), &taken, &overlapped)) {
      // Completed at once; the count comes from the overlapped result, as for a pending write.
      return GetOverlappedResult(device_.get(), &overlapped, &taken, TRUE) ? taken : 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    if (WaitForSingleObject(event_.get(), WaitMilliseconds(Deadline::Bound(stall_bound_))) !=
        WAIT_OBJECT_0) {
      // Stalled: take the write back. It may still complete, in part or in full, before the
      // cancel reaches it; the wait below tells which, and the buffer stays ours until then.
      CancelIoEx(device_.get(), &overlapped);
    }
    if (!GetOverlappedResult(device_.get(), &overlapped, &taken, TRUE)) {
      // A cancelled write that the device took part of still counts as taken.
      return GetLastError() == ERROR_OPERATION_ABORTED ? taken : 0;
    }
    return taken;
  }

  int Gone() {
    gone_ = true;
    return kGone;
  }

  KernelHandle device_;
  KernelHandle event_;
  milliseconds stall_bound_;
  std::wstring stand_in_status_;
  bool failed_ = false;
  // Only where the device was opened for reading too.
  KernelHandle read_event_;
  bool gone_ = false;
};

std::unique_ptr<DeviceFile> OpenDeviceFile(const CKString& path, const DeviceFileBounds& bounds,
                                           bool bidirectional) {
  if (path.IsEmpty()) return nullptr;
  // CKString holds UTF-16 units, which is what wchar_t is on Windows.
  const auto* name = reinterpret_cast<const wchar_t*>(path.c_str());
  bool readable = bidirectional;
  KernelHandle device =
      OpenDevice(name, bounds.open_wait, readable ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE);
  // A device that refuses to be read is written only; one that is busy stays refused.
  if (!device.valid() && readable && !MayOpenLater(GetLastError())) {
    readable = false;
    device = OpenDevice(name, bounds.open_wait, GENERIC_WRITE);
  }
  if (!device.valid()) return nullptr;
  // Checked on what was opened, not on the name: a file on a disk put in the device's place
  // would otherwise have its start overwritten by the job. Printer interfaces are character or
  // unknown devices; a pipe stands in for one in tests.
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(device.get());
  if (type != FILE_TYPE_CHAR && type != FILE_TYPE_PIPE && type != FILE_TYPE_UNKNOWN) {
    return nullptr;
  }
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
  // A pipe is one-way here: read, it would give the job back.
  if (readable && type == FILE_TYPE_PIPE) {
    readable = false;
    device = OpenDevice(name, bounds.open_wait, GENERIC_WRITE);
    if (!device.valid() || GetFileType(device.get()) != FILE_TYPE_PIPE) return nullptr;
  }
  KernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return nullptr;
  KernelHandle read_event;
  if (readable) {
    read_event = KernelHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!read_event.valid()) return nullptr;
  }
  // A pipe only stands in for a printer, in tests: it has no port status of its own.
  std::wstring stand_in_status;
  if (type == FILE_TYPE_PIPE) {
    CKString status_path = path;
    status_path += CKString(kStandInStatusSuffix);
    stand_in_status = reinterpret_cast<const wchar_t*>(status_path.c_str());
  }
  return std::make_unique<Win32DeviceFile>(std::move(device), std::move(event), bounds.write_stall,
                                           std::move(read_event), std::move(stand_in_status));
}

}  // namespace
}  // namespace kvspl::win32

std::unique_ptr<DeviceFile> DeviceFile::Open(const CKString& path, const DeviceFileBounds& bounds) {
  return kvspl::win32::OpenDeviceFile(path, bounds, false);
}

std::unique_ptr<DeviceFile> DeviceFile::OpenBidirectional(const CKString& path,
                                                          const DeviceFileBounds& bounds) {
  return kvspl::win32::OpenDeviceFile(path, bounds, true);
}
