/*
 * Turns what a printer reports, over SNMP or as a USB port status, into one bit set, and that set
 * into keyword text and CUPS reasons. The position in kNames is the bit number throughout, which
 * ties the text functions to the order of PrinterCondition. ConditionKeywords and
 * ParseConditionKeywords are each other's inverse for the known bits; CupsReasons adds the
 * severity and is not parsed back.
 */
#include "kvcoms/printer_conditions.h"

#include <array>

namespace kvspl {

namespace {

struct ConditionName {
  const char* keyword;
  const char* severity;  // CUPS's suffix: "report", "warning" or "error"
};

// In the order of PrinterCondition.
constexpr std::array<ConditionName, 13> kNames = {{
    {"media-low", "report"},
    {"media-empty", "warning"},
    {"toner-low", "report"},
    {"toner-empty", "warning"},
    {"door-open", "report"},
    {"media-jam", "warning"},
    {"input-tray-missing", "warning"},
    {"output-tray-missing", "warning"},
    {"marker-supply-missing", "warning"},
    {"output-area-almost-full", "report"},
    {"output-area-full", "warning"},
    {"offline", "report"},
    {"other", "error"},
}};
// This catches a missing or extra entry, not two swapped ones: a new condition must take the same
// place in the table as in the enum.
static_assert(kNames.size() == static_cast<size_t>(PrinterCondition::kOther) + 1);

// hrPrinterDetectedErrorState's bits in order; kOffline marks a bit that is ignored.
constexpr PrinterCondition kIgnored = PrinterCondition::kOffline;
// As kOffline doubles as the ignore mark, this table can never report a printer offline; only the
// USB port status does.
constexpr std::array<PrinterCondition, 15> kErrorStateBits = {
    PrinterCondition::kMediaLow,           // lowPaper
    PrinterCondition::kMediaEmpty,         // noPaper
    PrinterCondition::kTonerLow,           // lowToner
    PrinterCondition::kTonerEmpty,         // noToner
    PrinterCondition::kDoorOpen,           // doorOpen
    PrinterCondition::kMediaJam,           // jammed
    kIgnored,                              // offline
    kIgnored,                              // serviceRequested
    PrinterCondition::kInputTrayMissing,   // inputTrayMissing
    PrinterCondition::kOutputTrayMissing,  // outputTrayMissing
    PrinterCondition::kMarkerSupplyMissing,
    PrinterCondition::kOutputAreaAlmostFull,  // outputNearFull
    PrinterCondition::kOutputAreaFull,        // outputFull
    PrinterCondition::kMediaEmpty,            // inputTrayEmpty
    kIgnored,                                 // overduePreventMaint
};

}  // namespace

// Bit 0 is the top bit of the first byte, so a first byte of 0x04 is bit 5, a media jam, and bit 8
// is 0x80 of the second byte. A one-byte answer ends the loop after bit 7, and an empty one gives
// no conditions.
PrinterConditions ConditionsFromErrorState(std::string_view bits) {
  PrinterConditions conditions = 0;
  for (size_t bit = 0; bit < kErrorStateBits.size() && bit / 8 < bits.size(); ++bit) {
    const auto byte = static_cast<unsigned char>(bits[bit / 8]);
    if ((byte & (0x80 >> (bit % 8))) == 0 || kErrorStateBits[bit] == kIgnored) continue;
    conditions |= ConditionBit(kErrorStateBits[bit]);
  }
  return conditions;
}

PrinterConditions ConditionsFromPortStatus(const UsbPortStatus& status) {
  PrinterConditions conditions = 0;
  if (status.paperEmpty) conditions |= ConditionBit(PrinterCondition::kMediaEmpty);
  // The sense is inverted here: a cleared selected flag is the condition.
  if (!status.selected) conditions |= ConditionBit(PrinterCondition::kOffline);
  if (status.error) conditions |= ConditionBit(PrinterCondition::kOther);
  return conditions;
}

std::string ConditionKeywords(PrinterConditions conditions) {
  std::string keywords;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if ((conditions & (PrinterConditions{1} << i)) == 0) continue;
    if (!keywords.empty()) keywords += ',';
    keywords += kNames[i].keyword;
  }
  return keywords;
}

// Keywords must match exactly, with no spaces around the commas. Empty pieces match nothing, and a
// repeated keyword sets the same bit again.
PrinterConditions ParseConditionKeywords(std::string_view keywords) {
  PrinterConditions conditions = 0;
  while (!keywords.empty()) {
    const size_t comma = keywords.find(',');
    const std::string_view keyword = keywords.substr(0, comma);
    keywords = comma == std::string_view::npos ? std::string_view() : keywords.substr(comma + 1);
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (keyword == kNames[i].keyword) conditions |= PrinterConditions{1} << i;
    }
  }
  return conditions;
}

// Media empty and door open give "media-empty-warning" and "door-open-report"; an empty set gives
// an empty list.
std::vector<std::string> CupsReasons(PrinterConditions conditions) {
  std::vector<std::string> reasons;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if ((conditions & (PrinterConditions{1} << i)) == 0) continue;
    reasons.push_back(std::string(kNames[i].keyword) + "-" + kNames[i].severity);
  }
  return reasons;
}

}  // namespace kvspl
