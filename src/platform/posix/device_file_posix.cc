#include <errno.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/deadline.h"
#include "platform/device_file.h"
#include "platform/posix/sigpipe_blocked.h"
#include "platform/posix/unique_fd.h"

namespace kvspl::posix {
namespace {

using std::chrono::milliseconds;

// Retries come quickly at first (a FIFO's reader may be just reopening it) and then back off, so
// a printer that another program holds for minutes costs little.
constexpr milliseconds kFirstOpenRetry{10};
constexpr milliseconds kLongestOpenRetry{250};
// Should a device claim to be writable and then refuse every byte, the write loop pauses this
// long between tries instead of spinning until the stall bound.
constexpr milliseconds kRefusedWritePause{10};
// What one read of the back channel takes at most, and the longest single poll for it.
constexpr size_t kLargestRead = 1 << 20;
constexpr int kLongestPollMs = 1000;

// Errors after which the same device may open a moment later.
bool MayOpenLater(int error) {
  switch (error) {
    case ENXIO:   // a FIFO without a reader; a device node whose device is not there (yet)
    case ENODEV:  // the same, as some drivers say it
    case EBUSY:   // usblp: another program has the printer open
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// O_NONBLOCK: a FIFO without a reader answers ENXIO instead of blocking open() until one comes,
// and the device stays non-blocking so that every write and read can be bounded with poll(). No
// O_CREAT: nothing is ever created in the device directory. `access`: O_WRONLY, or O_RDWR for
// the back channel too.
int OpenDevice(const std::string& path, milliseconds bound, int access) {
  const Deadline deadline = Deadline::Bound(bound);
  milliseconds pause = kFirstOpenRetry;
  for (;;) {
    const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return fd;
    if (!MayOpenLater(errno) || deadline.Passed()) return -1;
    std::this_thread::sleep_for(std::min(pause, deadline.Remaining()));
    pause = std::min(pause * 2, kLongestOpenRetry);
  }
}

// The most a stand-in's status file is read of.
constexpr size_t kLongestStandInStatus = 256;

// The words of a FIFO stand-in's status file; nothing when there is no such regular file.
std::optional<UsbPortStatus> ReadStandInStatus(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char words[kLongestStandInStatus];
  const ssize_t n = ::read(file.get(), words, sizeof words);
  if (n < 0) return std::nullopt;
  return StandInPortStatus(std::string_view(words, static_cast<size_t>(n)));
}

class PosixDeviceFile final : public DeviceFile {
 public:
  // `readable`: the back channel may be read. `stand_in_status`: for a FIFO, the path of its
  // status file; empty for a real device.
  PosixDeviceFile(UniqueFd fd, milliseconds stall_bound, bool readable, std::string stand_in_status)
      : fd_(std::move(fd)),
        stall_bound_(stall_bound),
        stand_in_status_(std::move(stand_in_status)),
        readable_(readable) {}

  bool Write(const void* bytes, size_t count) override {
    if (!fd_.valid() || failed_) return false;
    const SigpipeBlocked no_sigpipe;
    const auto* next = static_cast<const unsigned char*>(bytes);
    Deadline stall = Deadline::Bound(stall_bound_);
    bool told_writable = false;
    while (count > 0) {
      const ssize_t n = ::write(fd_.get(), next, count);
      if (n > 0) {
        next += n;
        count -= static_cast<size_t>(n);
        stall = Deadline::Bound(stall_bound_);
        told_writable = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the device failed
      if (told_writable) std::this_thread::sleep_for(kRefusedWritePause);
      if (!WaitWritable(stall)) break;
      told_writable = true;
    }
    if (count > 0) failed_ = true;
    return count == 0;
  }

  void Close() override {
    if (!fd_.valid()) return;
    if (!failed_) WaitWritable(Deadline::Bound(stall_bound_));
    fd_.reset();
  }

  std::optional<UsbPortStatus> PortStatus() override {
    if (!fd_.valid()) return std::nullopt;
    if (!stand_in_status_.empty()) return ReadStandInStatus(stand_in_status_);
    // usblp answers with the status byte in an int; another driver's device refuses (ENOTTY).
    int status = 0;
    if (::ioctl(fd_.get(), LPGETSTATUS, &status) != 0) return std::nullopt;
    return UsbPortStatusFromByte(static_cast<uint8_t>(status));
  }

  int ReadBack(void* buffer, size_t size, milliseconds wait) override {
    if (!readable_) return kNoBackChannel;
    if (!fd_.valid() || gone_) return kGone;
    const Deadline deadline = Deadline::In(wait);
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, std::min<size_t>(size, kLargestRead));
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      // The end of the file (a terminal hung up) or an error (an unplugged printer): no more.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (deadline.Passed()) return 0;
      pollfd entry{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, std::min(deadline.RemainingMs(), kLongestPollMs));
      if (ready < 0 && errno != EINTR) break;
      // Data, or a hang-up or error that the next read reports.
    }
    gone_ = true;
    return kGone;
  }

 private:
  // Waits until the device can take more, which for usblp also means that the last transfer has
  // completed. False when it stalled past `deadline` or reports that it has gone (a FIFO whose
  // reader closed shows POLLERR, an unplugged printer POLLHUP).
  bool WaitWritable(const Deadline& deadline) {
    for (;;) {
      pollfd entry{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&entry, 1, deadline.RemainingMs());
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      return (entry.revents & POLLOUT) != 0;
    }
  }

  UniqueFd fd_;
  milliseconds stall_bound_;
  std::string stand_in_status_;
  bool failed_ = false;
  bool readable_;
  bool gone_ = false;
};

std::unique_ptr<DeviceFile> OpenDeviceFile(const CKString& path, const DeviceFileBounds& bounds,
                                           bool bidirectional) {
  const std::string native = path.ToFileName();
  if (native.empty()) return nullptr;
  // Only a character device has a back channel; a FIFO opened for reading too would read the
  // job back. A device the agent may write but not read is written only.
  struct stat named {};
  bool readable = bidirectional && ::stat(native.c_str(), &named) == 0 && S_ISCHR(named.st_mode);
  UniqueFd fd(OpenDevice(native, bounds.open_wait, readable ? O_RDWR : O_WRONLY));
  if (!fd.valid() && readable && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    readable = false;
    fd = UniqueFd(OpenDevice(native, bounds.open_wait, O_WRONLY));
  }
  if (!fd.valid()) return nullptr;
  // Checked on what was opened, not on the name: a regular file put in the device's place would
  // otherwise have its start overwritten by the job, and a FIFO put in a character device's place
  // after the look above would be read from.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) ||
      (readable && !S_ISCHR(st.st_mode))) {
    return nullptr;
  }
  // A FIFO only stands in for a printer, in tests: it has no port status of its own.
  std::string stand_in_status;
  if (S_ISFIFO(st.st_mode)) stand_in_status = native + CKString(kStandInStatusSuffix).ToFileName();
  return std::make_unique<PosixDeviceFile>(std::move(fd), bounds.write_stall, readable,
                                           std::move(stand_in_status));
}

}  // namespace
}  // namespace kvspl::posix

std::unique_ptr<DeviceFile> DeviceFile::Open(const CKString& path, const DeviceFileBounds& bounds) {
  return kvspl::posix::OpenDeviceFile(path, bounds, false);
}

std::unique_ptr<DeviceFile> DeviceFile::OpenBidirectional(const CKString& path,
                                                          const DeviceFileBounds& bounds) {
  return kvspl::posix::OpenDeviceFile(path, bounds, true);
}
