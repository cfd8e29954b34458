// The USB printer behind a port name on Linux: a device node of the usblp driver.

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/usb_printer_port.h"

namespace {

constexpr const char* kDefaultDeviceDirectory = "/dev/usb";

// Read at every connection, like the registry, so a changed setting applies to the next job.
std::string DeviceDirectory() {
  const char* configured = getenv("KVSPL_USB_DEVICE_DIR");
  return configured != nullptr && *configured != '\0' ? configured : kDefaultDeviceDirectory;
}

bool IsPrinterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

}  // namespace

CKString FindUsbPrinterDevice(std::u16string_view portName) {
  const int number = UsbPortNumber(portName);
  if (number == 0) return CKString();

  std::string path = DeviceDirectory();
  if (path.back() != '/') path += '/';
  path += UsbDeviceNodeName(number);
  if (!IsPrinterDevice(path)) return CKString();
  return CKString::FromFileName(path);
}
