// DeviceUri: the device a CUPS queue's kvspl: URI names (a QueueDevice), and the URI for one.
//
//   kvspl:/raw/HOST                    a network printer at HOST (an address or a name), port 9100;
//                                      ?snmp=false: the backend does not ask it over SNMP
//   kvspl:/usb/USB001                  a USB printer by its port name
//   kvspl:/cloud/PRINTER?trailer=FILE  a cloud printer (the queue shares its name: the agent names
//                                      the cloud printer by the queue); FILE holds the sealed
//                                      sign-in (the ticket's trailer, made by `kvspl seal-token`)
//   kvspl:/raw/HOST?confirm=pjl        the printer is to confirm each job through the printer job
//   kvspl:/usb/USB001?confirm=pjl      language (kspooler/pjl_confirmation.h); the ticket asks
//                                      for it (kspooler/job_options.h)
//
// "kvspl://raw/HOST" is read the same way. libcups separates the URI and decodes its parts; the
// query's values are decoded after it is split at '&'. A URI carries no secret: its options are
// the trailer file's path of a cloud URI, a raw URI's snmp=true|false and a raw or usb URI's
// confirm=pjl, and any other one is refused, so a token pasted into a queue's URI (which every
// user can read with lpstat -v) never reaches a ticket.

#ifndef KVSPL_CUPS_DEVICE_URI_H_
#define KVSPL_CUPS_DEVICE_URI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the ticket of a job on the queue is to say about its device.
struct QueueDevice {
  uint32_t portType = 0;        // the ticket's PortType: raw TCP, USB or cloud
  std::string destination;      // the ticket's Destination: address, USB port or cloud printer
  std::string trailerFile;      // cloud only: the file whose bytes become the ticket's trailer
  bool snmp = true;             // raw only: the backend reads the printer's status over SNMP
  bool confirmWithPjl = false;  // raw and USB only: confirm=pjl
};

// The device `uri` names, or nothing (with the reason in `error`) when it is not a kvspl URI of
// one of the three kinds.
std::optional<QueueDevice> ParseDeviceUri(std::string_view uri, std::string* error = nullptr);

// The URI for `device`, percent-encoding what needs it; ParseDeviceUri reads it back.
std::string FormatDeviceUri(const QueueDevice& device);

#endif  // KVSPL_CUPS_DEVICE_URI_H_
