// The port types: what the number in a ticket's PortType means. The table in port_types.cc is
// the one place that says it: what the ticket's Destination holds, whether its trailer carries a
// sealed sign-in, and how the job log, kvspl and the CUPS backend's device URIs name the port
// type. The code reads these answers from the table and never spells them out itself.
//
// The table knows no transport, so kvspl and the backend read it without linking one: the
// transport of each row is made by CreatePrintClass (print_class.h), beside the print classes.
//
// A number without a row names no transport: such a job ends as "no-transport", the job log
// and `kvspl ticket` show the number, and kvspl submit refuses it unless forced. 0 never has a
// row: it is what a ticket that could not be read holds.
//
// A new port type is a row in the table (and its number below), its transport (a CPrintClass),
// the transport's case in CreatePrintClass, and their tests.

#ifndef KVSPL_KSPOOLER_PORT_TYPES_H_
#define KVSPL_KSPOOLER_PORT_TYPES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint32_t kPortTypeRawTcp = 1;
inline constexpr uint32_t kPortTypeUsb = 4;
inline constexpr uint32_t kPortTypeCloud = 6;

// What a ticket's Destination holds for a port type.
enum class PortDestination {
  kAddress,  // the printer's address or host name
  kUsbPort,  // the USB port's name, "USBnnn"
  kNothing,  // nothing the transport reads: the ticket's printer name names the device
};

struct PortType {
  uint32_t number;  // the ticket's PortType
  // The job log's "port=", `kvspl submit --port-type` and the kind in a kvspl: device URI.
  std::string_view name;
  std::string_view alias;  // another name `kvspl submit --port-type` takes; empty: none
  std::string_view label;  // in words: `kvspl ticket` and kvspl submit's messages
  PortDestination destination;
  // What Destination must hold, for kvspl submit's refusal of a job without it; empty for
  // kNothing.
  std::string_view destinationWords;
  // The ticket's trailer carries the user's sealed sign-in, so it must be a 2.0 ticket with a
  // trailer, and the agent opens it with the machine key.
  bool sealedTrailer;
};

// Every row, in the order messages list them.
std::span<const PortType> PortTypes();
// The row of port type `number`; null when it has none (no transport).
const PortType* FindPortType(uint32_t number);
// The row named `name` (exact case, aliases not included); null when none is.
const PortType* FindPortTypeNamed(std::string_view name);
// The rows' names for a message, e.g. "raw, usb or cloud" (`last` joins the last two).
std::string PortTypeNameList(std::string_view last = " or ");

#endif  // KVSPL_KSPOOLER_PORT_TYPES_H_
