/*
 * Keeps one constant row per port type and answers lookups by scanning the rows in table order.
 * The pointers and the span refer to static storage, so they stay valid for the whole run and are
 * not the caller's to delete.
 */
#include "kspooler/port_types.h"

#include <array>

namespace {

constexpr std::array kPortTypeTable{
    PortType{kPortTypeRawTcp, "raw", "tcp", "raw TCP", PortDestination::kAddress,
             "the printer's address", false},
    PortType{kPortTypeUsb, "usb", "", "USB", PortDestination::kUsbPort,
             "the printer's port, e.g. USB001", false},
    PortType{kPortTypeCloud, "cloud", "", "cloud", PortDestination::kNothing, "", true},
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
    // The joiner goes before a name: with three rows, i = 1 adds ", " and i = 2 adds `last`.
    if (i > 0) list += i + 1 == kPortTypeTable.size() ? last : ", ";
    list += kPortTypeTable[i].name;
  }
  return list;
}
