// DeviceFile apart from the system: the port status byte and a stand-in's status words.

#include "platform/device_file.h"

// 0x18 gives the all-well status; 0x00 gives offline with an error, as bit 3 is inverted.
UsbPortStatus UsbPortStatusFromByte(uint8_t byte) {
  UsbPortStatus status;
  status.paperEmpty = (byte & 0x20) != 0;
  status.selected = (byte & 0x10) != 0;
  status.error = (byte & 0x08) == 0;
  return status;
}

UsbPortStatus StandInPortStatus(std::string_view words) {
  // Starts as all well; a known word only moves its field away from that, so order and repeats do
  // not matter.
  UsbPortStatus status;
  constexpr std::string_view kSpace = " \t\r\n,";
  while (!words.empty()) {
    const size_t start = words.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    const size_t end = words.find_first_of(kSpace);
    const std::string_view word = words.substr(0, end);
    // After the last word `end` is npos, where substr would throw; an empty rest ends the loop
    // instead.
    words = end == std::string_view::npos ? std::string_view() : words.substr(end);
    if (word == "paper-empty") status.paperEmpty = true;
    if (word == "offline") status.selected = false;
    if (word == "error") status.error = true;
  }
  return status;
}
