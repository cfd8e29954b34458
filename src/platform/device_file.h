// DeviceFile: a printer's device interface opened for writing, as the USB transport writes a job
// to it. On Linux that is a USB printer-class device node (the usblp driver's lpN), or a FIFO
// standing in for one.
//
// Open never creates anything. The path must name an existing character device or FIFO (a
// symbolic link to one is followed); anything else, also when swapped in after the caller looked,
// is refused without a byte written. A device that exists but cannot take a writer yet (a FIFO
// with no reader, a printer another program holds) is tried again until the open bound passes,
// so a device that never opens fails the job instead of holding the device-access lock forever.
//
// Write hands the device every byte it is given or reports a failure: a device that takes part
// of a chunk is given the rest, as the one synchronous write of the Windows interface does. A
// write fails when the device reports an error (a printer unplugged answers ENODEV, a FIFO
// whose reader has gone EPIPE) or takes no byte for the whole stall bound. SIGPIPE never reaches
// the process from here.
//
// Close first waits, again within the stall bound, until the device has taken the last write:
// the usblp driver drops a transfer still in flight when its device is closed.
//
// PortStatus asks the printer for its port status (the USB printer class's GET_PORT_STATUS: the
// usblp driver's LPGETSTATUS on Linux, IOCTL_USBPRINT_GET_LPT_STATUS on Windows). It may be
// asked from another thread while a write waits. A FIFO or pipe standing in for a printer has no
// port status; for tests it reads one from a file beside it, the stand-in's path followed by
// ".status", holding the words "paper-empty", "offline" and "error" for the lines that are set
// (an empty file: all is well; no file: no status). A real device never reads such a file.
//
// The back channel: a printer that speaks back (its status, a job's end) is read through the
// same open device, so OpenBidirectional opens a character device for reading too (usblp reads
// from bidirectional printers; on Windows the printer interface is read with ReadFile). A FIFO
// or pipe is one-way: it is opened for writing only, and has no back channel, as has a device
// that may be written but not read. ReadBack never blocks past its wait.

#ifndef KVSPL_PLATFORM_DEVICE_FILE_H_
#define KVSPL_PLATFORM_DEVICE_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ckstring.h"

// A printer's port status, the status lines of the parallel port it stands for.
struct UsbPortStatus {
  bool paperEmpty = false;
  bool selected = true;  // false: the printer is offline
  bool error = false;

  bool operator==(const UsbPortStatus&) const = default;
};

// The status from the port status byte: bit 5 paper empty, bit 4 selected, bit 3 not error.
UsbPortStatus UsbPortStatusFromByte(uint8_t byte);
// The status a stand-in's ".status" file holds (see above); unknown words are ignored.
UsbPortStatus StandInPortStatus(std::string_view words);
// The suffix of a stand-in's status file.
inline constexpr std::u16string_view kStandInStatusSuffix = u".status";

// How long a device may keep the agent waiting. Zero or negative: no limit.
struct DeviceFileBounds {
  // From the first try to open it until it must be open.
  std::chrono::milliseconds open_wait{0};
  // Without taking a single byte, while a write or Close waits for it.
  std::chrono::milliseconds write_stall{0};
};

class DeviceFile {
 public:
  virtual ~DeviceFile() = default;

  // Opens the device at `path` for writing only; null when it is missing, is not a device or
  // FIFO, or could not be opened within `bounds.open_wait`. Destroying the object closes the
  // device at once; Close is the orderly way.
  static std::unique_ptr<DeviceFile> Open(const CKString& path, const DeviceFileBounds& bounds);
  // The same, with the back channel where the device has one (see the file comment).
  static std::unique_ptr<DeviceFile> OpenBidirectional(const CKString& path,
                                                       const DeviceFileBounds& bounds);

  // Results of ReadBack that are not byte counts.
  static constexpr int kGone = -1;           // the device closed its side or failed
  static constexpr int kNoBackChannel = -2;  // opened for writing only

  // Up to `size` bytes the device sent back, waiting at most `wait` for the first: their count,
  // 0 when none came within the wait, kGone or kNoBackChannel.
  virtual int ReadBack(void* /*buffer*/, size_t /*size*/, std::chrono::milliseconds /*wait*/) {
    return kNoBackChannel;
  }

  // Writes all `count` bytes; false when the device failed or stalled first. Once a write has
  // failed the device is of no further use and every later write fails at once.
  virtual bool Write(const void* bytes, size_t count) = 0;

  // Waits until the device has taken what was written (or stalls), then closes it. Further calls
  // do nothing.
  virtual void Close() = 0;

  // The printer's port status, or nothing when it cannot tell (no such request for the device,
  // the request failed, or the device is closed). Safe beside a Write on another thread.
  virtual std::optional<UsbPortStatus> PortStatus() = 0;
};

#endif  // KVSPL_PLATFORM_DEVICE_FILE_H_
