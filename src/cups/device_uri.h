// DeviceUri: what a CUPS device URI of the kvspl backend names, and the URI for a device.
//
//   kvspl:/raw/HOST                    a network printer at HOST (an address or a name), port 9100
//   kvspl:/usb/USB001                  a USB printer by its port name
//   kvspl:/cloud/PRINTER?trailer=FILE  a cloud printer (the queue shares its name: the agent names
//                                      the cloud printer by the queue); FILE holds the sealed
//                                      sign-in (the ticket's trailer, made by `kvspl seal-token`)
//
// "kvspl://raw/HOST" is read the same way. Parts are percent-decoded. A URI carries no secret: the
// only query parameter is the trailer file's path, and any other one is refused, so a token
// pasted into a queue's URI (which every user can read with lpstat -v) never reaches a ticket.

#ifndef KVSPL_CUPS_DEVICE_URI_H_
#define KVSPL_CUPS_DEVICE_URI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DeviceUri {
  uint32_t portType = 0;    // the ticket's PortType: raw TCP, USB or cloud
  std::string destination;  // the ticket's Destination: address, USB port or cloud printer
  std::string trailerFile;  // cloud only: the file whose bytes become the ticket's trailer
};

// The device `uri` names, or nothing (with the reason in `error`) when it is not a kvspl URI of
// one of the three kinds.
std::optional<DeviceUri> ParseDeviceUri(std::string_view uri, std::string* error = nullptr);

// The URI for `device`, percent-encoding what needs it; ParseDeviceUri reads it back.
std::string FormatDeviceUri(const DeviceUri& device);

#endif  // KVSPL_CUPS_DEVICE_URI_H_
