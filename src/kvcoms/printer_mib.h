// PrinterMib: what a network printer tells over SNMP about itself, read from the Host Resources
// MIB (RFC 2790) and the Printer MIB (RFC 3805) of its device `index` (hrDeviceIndex, 1 for
// nearly every printer):
//
//   hrDeviceStatus.i                1.3.6.1.2.1.25.3.2.1.5.i    running, warning, down...
//   hrPrinterStatus.i               1.3.6.1.2.1.25.3.5.1.1.i    idle, printing, warmup...
//   hrPrinterDetectedErrorState.i   1.3.6.1.2.1.25.3.5.1.2.i    the condition bits
//   prtMarkerLifeCount.i.1          1.3.6.1.2.1.43.10.2.1.4.i.1 the page counter
//   prtMarkerSuppliesTable          1.3.6.1.2.1.43.11.1.1.c.i.n description, class, type,
//                                                               capacity, level, colorant
//   prtMarkerColorantValue.i.k      1.3.6.1.2.1.43.12.1.1.4.i.k "black", "cyan"...
//
// Printers leave values out, send them with other types than the MIB says, and answer a v1 GET
// of one missing value with noSuchName for the whole request: a value that is missing or of the
// wrong type is simply not known, and a request refused for one name is asked again without
// it. The supplies table is walked with GETNEXT, each column on its own, for at most
// kMostSupplies rows.

#ifndef KVSPL_KVCOMS_PRINTER_MIB_H_
#define KVSPL_KVCOMS_PRINTER_MIB_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvcoms/printer_conditions.h"
#include "kvcoms/snmp_client.h"

namespace kvspl {

// hrPrinterStatus values.
inline constexpr int64_t kPrinterStatusOther = 1;
inline constexpr int64_t kPrinterStatusUnknown = 2;
inline constexpr int64_t kPrinterStatusIdle = 3;
inline constexpr int64_t kPrinterStatusPrinting = 4;
inline constexpr int64_t kPrinterStatusWarmup = 5;

// prtMarkerSuppliesClass: a receptacle (waste toner) is filled instead of used up.
inline constexpr int64_t kSupplyClassReceptacle = 4;

inline constexpr size_t kMostSupplies = 32;

struct MarkerSupply {
  std::string description;   // as the printer names it ("Black Toner Cartridge")
  int64_t supplyClass = 0;   // 3 consumed, 4 receptacle; 0 unknown
  int64_t type = 0;          // prtMarkerSuppliesType; 0 unknown
  int64_t maxCapacity = -2;  // -1: no limit, -2: unknown
  int64_t level = -2;        // -2: unknown, -3: some left
  std::string colorant;      // prtMarkerColorantValue ("cyan"), empty when none
};

struct PrinterSnapshot {
  std::optional<int64_t> deviceStatus;
  std::optional<int64_t> printerStatus;
  PrinterConditions conditions = 0;
  std::optional<uint64_t> pageCount;
  std::vector<MarkerSupply> supplies;  // read only when asked for

  // hrPrinterStatus says idle; busy while it prints or warms up.
  bool Idle() const { return printerStatus == kPrinterStatusIdle; }
};

// Reads the printer's status and page counter, and its supplies when `withSupplies`. Nothing
// when it did not answer the first question (the client is then Silent); a later question that
// goes unanswered leaves out what it would have told.
std::optional<PrinterSnapshot> ReadPrinterSnapshot(SnmpClient& client, uint32_t deviceIndex,
                                                   bool withSupplies);

// IPP's words for a supply (PWG 5100.9 marker-types, marker-colors, marker-levels):
// "toner", "waste-toner", "ink-cartridge"... ("other" for a type it does not know);
std::string MarkerTypeKeyword(int64_t type);
// "#000000" for "black", "#00FFFF" for "cyan"..., "none" for a colorant it does not know;
std::string MarkerColor(const std::string& colorant);
// the level in percent, full being 100 for a supply and for a receptacle alike; -3 when the
// printer tells only that some is left, -2 when it does not tell.
int MarkerLevelPercent(const MarkerSupply& supply);
// The supply's name for people: its description, else its type's keyword.
std::string MarkerName(const MarkerSupply& supply);

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_PRINTER_MIB_H_
