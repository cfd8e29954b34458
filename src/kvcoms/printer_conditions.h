// PrinterConditions: what is wrong with a printer, as IPP printer-state-reasons keywords.
//
// Two sources report a printer's condition. A network printer's Host Resources MIB has
// hrPrinterDetectedErrorState (RFC 2790), an OCTET STRING whose bits, from the top bit of the
// first byte on, are: lowPaper, noPaper, lowToner, noToner, doorOpen, jammed, offline,
// serviceRequested, inputTrayMissing, outputTrayMissing, markerSupplyMissing, outputNearFull,
// outputFull, inputTrayEmpty, overduePreventMaint. Printers send it one byte long, two bytes
// long or longer; any length is read as a bit set and bits past the known ones are ignored.
// Offline, serviceRequested and overduePreventMaint are ignored too: many printers set them
// while they print normally (CUPS leaves the first two out for the same reason). A USB printer's
// port status (platform/device_file.h) tells paper empty, not selected (offline) and error.
//
// Each condition has a keyword ("media-jam") and the severity suffix CUPS gives it in a queue's
// printer-state-reasons ("media-jam-warning").

#ifndef KVSPL_KVCOMS_PRINTER_CONDITIONS_H_
#define KVSPL_KVCOMS_PRINTER_CONDITIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_file.h"

namespace kvspl {

enum class PrinterCondition : uint32_t {
  kMediaLow,
  kMediaEmpty,
  kTonerLow,
  kTonerEmpty,
  kDoorOpen,
  kMediaJam,
  kInputTrayMissing,
  kOutputTrayMissing,
  kMarkerSupplyMissing,
  kOutputAreaAlmostFull,
  kOutputAreaFull,
  kOffline,
  kOther,
};

// A set of conditions, one bit per PrinterCondition; 0 when the printer is fine.
using PrinterConditions = uint32_t;

constexpr PrinterConditions ConditionBit(PrinterCondition condition) {
  return PrinterConditions{1} << static_cast<uint32_t>(condition);
}

// The conditions hrPrinterDetectedErrorState's bytes set.
PrinterConditions ConditionsFromErrorState(std::string_view bits);
// The conditions a USB port status tells.
PrinterConditions ConditionsFromPortStatus(const UsbPortStatus& status);

// The keywords, joined by ',' in the order of PrinterCondition: "media-empty,door-open"; empty
// for none.
std::string ConditionKeywords(PrinterConditions conditions);
// The conditions that ConditionKeywords wrote; unknown keywords are skipped.
PrinterConditions ParseConditionKeywords(std::string_view keywords);
// Each condition's keyword with CUPS's severity suffix ("media-empty-warning"), in the same order.
std::vector<std::string> CupsReasons(PrinterConditions conditions);
// Every condition there is, for a queue that must be told which of them no longer hold.
inline constexpr PrinterConditions kAllPrinterConditions =
    (ConditionBit(PrinterCondition::kOther) << 1) - 1;

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_PRINTER_CONDITIONS_H_
