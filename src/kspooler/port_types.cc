/*
 * Holds one fixed table of port types and answers lookups in it by number or by name.
 * CreatePrintClass finds a job's row by number and calls its newTransport; a number without a row
 * gives null, so no transport is made.
 */
#include "kspooler/port_types.h"

#include <array>

#include "kspooler/ip_print_class.h"
#include "kspooler/kalveracloudprint.h"
#include "kspooler/usb_print_class.h"

namespace {

// Gives every transport the same function signature, so its address fits the table; the caller
// owns the new object.
template <typename Transport>
CPrintClass* NewTransport() {
  return new Transport;
}

constexpr std::array kPortTypeTable{
    PortType{kPortTypeRawTcp, "raw", "tcp", "raw TCP", PortDestination::kAddress,
             "the printer's address", false, &NewTransport<CIPPrintClass>},
    PortType{kPortTypeUsb, "usb", "", "USB", PortDestination::kUsbPort,
             "the printer's port, e.g. USB001", false, &NewTransport<CUSBPrintClass>},
    PortType{kPortTypeCloud, "cloud", "", "cloud", PortDestination::kNothing, "", true,
             &NewTransport<KalveraCloudPrint>},
};

}  // namespace

std::span<const PortType> PortTypes() { return kPortTypeTable; }

const PortType* FindPortType(uint32_t number) {
  for (const PortType& port : kPortTypeTable) {
    if (port.number == number) return &port;
  }
  return nullptr;
}

const PortType* FindPortTypeNamed(std::string_view name) {
  for (const PortType& port : kPortTypeTable) {
    if (port.name == name) return &port;
  }
  return nullptr;
}

std::string PortTypeNameList(std::string_view last) {
  std::string list;
  for (size_t i = 0; i < kPortTypeTable.size(); ++i) {
    // With three rows, i = 1 adds ", " and i = 2 adds `last`.
    if (i > 0) list += i + 1 == kPortTypeTable.size() ? last : ", ";
    list += kPortTypeTable[i].name;
  }
  return list;
}
