/*
 * Parses a port name into a number and forms a device node name from such a number, keeping no
 * state.
 */
#include "platform/usb_printer_port.h"

namespace {

constexpr int kPortDigits = 3;

char16_t ToUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? unit - (u'a' - u'A') : unit;
}

}  // namespace

int UsbPortNumber(std::u16string_view portName) {
  constexpr std::u16string_view kPrefix = u"USB";
  if (portName.size() != kPrefix.size() + kPortDigits) return 0;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (ToUpper(portName[i]) != kPrefix[i]) return 0;
  }
  int number = 0;
  for (const char16_t unit : portName.substr(kPrefix.size())) {
    if (unit < u'0' || unit > u'9') return 0;
    number = number * 10 + (unit - u'0');
  }
  // USB000 passes the checks yet yields 0, the same answer as a malformed name.
  return number;
}

std::string UsbDeviceNodeName(int number) { return "lp" + std::to_string(number - 1); }
