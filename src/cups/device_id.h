// DeviceId: what a printer's IEEE 1284 device ID says about it, for the backend's device list.
//
// A device ID is a list of "KEY:value;" pairs that the printer reports about itself, for example
//   MFG:Hewlett-Packard;MDL:LaserJet 1020;CMD:ACL;CLS:PRINTER;DES:HP LaserJet 1020;
// Keys compare without letter case; MANUFACTURER and MODEL are the long forms of MFG and MDL,
// DESCRIPTION of DES. CUPS and printer set-up tools pick a driver by the make and model and by the
// whole ID, so the list gives both, as CUPS's own usb backend does.

#ifndef KVSPL_CUPS_DEVICE_ID_H_
#define KVSPL_CUPS_DEVICE_ID_H_

#include <string>
#include <string_view>

// The value of `key` (MFG, MDL, ...) in `device_id`, trimmed; empty when the ID has none.
std::string DeviceIdValue(std::string_view device_id, std::string_view key);

// "MAKE MODEL" from the ID: the model alone when it already starts with the make, else the
// description, else "Unknown". "Hewlett-Packard" is shortened to "HP", as CUPS names that make.
std::string MakeAndModel(std::string_view device_id);

// The ID as the device list gives it: what the printer reported, without the line breaks,
// blanks and NUL bytes a driver or a file may leave at its end, and without control characters,
// which would break the list's line.
std::string CleanDeviceId(std::string_view raw);

#endif  // KVSPL_CUPS_DEVICE_ID_H_
