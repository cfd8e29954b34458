// USBPrint on Linux: a Windows USB port name stands for a USB printer-class device node.
//
// Port "USBnnn" (three decimal digits, 001 to 999) is the device lp(nnn - 1) in the device
// directory: KVSPL_USB_DEVICE_DIR, or /dev/usb where the usblp driver puts its nodes. The
// letters compare without case, as Windows port names do; the digits must be exactly three
// ASCII digits. Any other name connects to nothing: the ticket's text is never used as a path.
//
// Connecting looks only: the node must exist and be a character device or a FIFO (a symbolic
// link to one is followed). Nothing is opened or created; the transport opens the device, and
// DeviceFile checks again what it opened.

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "records/usb_utilities.h"

namespace {

constexpr const char* kDefaultDeviceDirectory = "/dev/usb";
constexpr int kPortDigits = 3;

// The port number of "USBnnn", 1 to 999; 0 for every other name.
int PortNumber(std::u16string_view name) {
  constexpr std::u16string_view kPrefix = u"USB";
  if (name.size() != kPrefix.size() + kPortDigits) return 0;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    const char16_t unit = name[i];
    const char16_t upper = unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit;
    if (upper != kPrefix[i]) return 0;
  }
  int number = 0;
  for (const char16_t unit : name.substr(kPrefix.size())) {
    if (unit < u'0' || unit > u'9') return 0;
    number = number * 10 + (unit - u'0');
  }
  return number;
}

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

bool USBPrint::ConnectToPort(CKString portName) {
  interfaceName = CKString();
  portNumber = 0;
  const int number = PortNumber(portName.view());
  if (number == 0) return false;

  std::string path = DeviceDirectory();
  if (path.back() != '/') path += '/';
  path += "lp" + std::to_string(number - 1);
  if (!IsPrinterDevice(path)) return false;

  interfaceName = CKString::FromFileName(path);
  portNumber = static_cast<uint32_t>(number);
  return true;
}

CKString USBPrint::GetInterfaceName() { return interfaceName; }
