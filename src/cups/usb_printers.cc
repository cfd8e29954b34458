#include "cups/usb_printers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "cups/device_id.h"
#include "cups/environment.h"
#include "platform/sequential_file.h"

namespace {

// The usblp driver keeps at most this much of an ID.
constexpr size_t kMaxDeviceIdBytes = 1024;
// The driver's request for the ID: its first two bytes are the length (big-endian), those two
// included.
constexpr unsigned long kGetDeviceIdRequest = _IOC(_IOC_READ, 'P', 1, kMaxDeviceIdBytes);

// N of "lpN", or -1.
int PrinterNumber(const std::string& name) {
  if (name.size() < 3 || name.size() > 5 || !name.starts_with("lp")) return -1;
  if (name.find_first_not_of("0123456789", 2) != std::string::npos) return -1;
  if (name.size() > 3 && name[2] == '0') return -1;  // the driver writes no leading zeros
  const int number = std::atoi(name.c_str() + 2);
  return number < 999 ? number : -1;
}

// At most as much as the driver keeps of an ID; empty when the file cannot be read.
std::string ReadDeviceIdFile(const std::string& path) {
  const auto file = SequentialFile::OpenAnyKind(CKString::FromFileName(path));
  if (!file) return {};
  std::string text(kMaxDeviceIdBytes, '\0');
  const int64_t n = file->Read(text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

std::string IdFromSysfs(dev_t device) {
  const std::string path = Environment("KVSPL_SYSFS_DIR", "/sys") + "/dev/char/" +
                           std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                           "/device/ieee1284_id";
  return ReadDeviceIdFile(path);
}

std::string IdFromDriver(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  unsigned char buffer[kMaxDeviceIdBytes] = {};
  const int result = ioctl(fd, kGetDeviceIdRequest, buffer);
  close(fd);
  if (result < 0) return {};
  size_t length = (static_cast<size_t>(buffer[0]) << 8) | buffer[1];
  // Some printers send the length with its bytes swapped.
  if (length < 2 || length > sizeof buffer)
    length = (static_cast<size_t>(buffer[1]) << 8) | buffer[0];
  if (length < 2 || length > sizeof buffer) return {};
  return std::string(reinterpret_cast<const char*>(buffer) + 2, length - 2);
}

}  // namespace

std::vector<UsbPrinter> FindUsbPrinters() {
  const std::string directory = Environment("KVSPL_USB_DEVICE_DIR", "/dev/usb");
  std::vector<UsbPrinter> printers;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return printers;
  while (const dirent* entry = readdir(dir)) {
    const int number = PrinterNumber(entry->d_name);
    if (number < 0) continue;
    UsbPrinter printer;
    printer.number = number;
    printer.path = directory + "/" + entry->d_name;
    struct stat info {};
    if (stat(printer.path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    std::string id = IdFromSysfs(info.st_rdev);
    if (CleanDeviceId(id).empty()) id = IdFromDriver(printer.path);
    printer.deviceId = CleanDeviceId(id);
    printers.push_back(std::move(printer));
  }
  closedir(dir);
  std::sort(printers.begin(), printers.end(),
            [](const UsbPrinter& a, const UsbPrinter& b) { return a.number < b.number; });
  return printers;
}
