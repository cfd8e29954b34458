// DeviceSettingsManager: a printer's device settings, a list of features by numeric id.
//
// On Linux a printer's features are values of its settings key,
// HKEY_LOCAL_MACHINE\Software\Kalvera\Printers\<printer name>, named "Feature" and the decimal id
// ("Feature1049"), each a dword (a decimal text or 4 hex bytes also do, as for every number of
// the registry). They are read afresh at every GetIntegerValue, so an edit applies to the next
// job. A feature the printer does not have reads as 0.
//
//   Printer printer(ticket.PrinterName, false);
//   DeviceSettingsManager settings(printer);
//   int32_t value = settings.GetAttributeBytesIndexedListRef().GetIntegerValue(
//       AttributeBytesFeatureId(kvspl::kCloudPrintFeature), nullptr);

#ifndef KVSPL_KVUTIL_DEVICE_SETTINGS_MANAGER_H_
#define KVSPL_KVUTIL_DEVICE_SETTINGS_MANAGER_H_

#include <cstdint>

#include "base/ckstring.h"
#include "platform/printer.h"

class AttributeBytesFeatureId {
 public:
  explicit AttributeBytesFeatureId(uint32_t id) : id_(id) {}
  uint32_t GetId() const { return id_; }

 private:
  uint32_t id_;
};

class AttributeBytesIndexedList {
 public:
  // The value of `feature`, 0 when the printer has none. `found`, when not null, tells which.
  int32_t GetIntegerValue(const AttributeBytesFeatureId& feature, bool* found) const;

 private:
  friend class DeviceSettingsManager;
  explicit AttributeBytesIndexedList(const CKString& printer_name) : printer_name_(printer_name) {}

  CKString printer_name_;
};

class DeviceSettingsManager {
 public:
  explicit DeviceSettingsManager(const Printer& printer) : list_(printer.GetName()) {}
  DeviceSettingsManager(const DeviceSettingsManager&) = delete;
  DeviceSettingsManager& operator=(const DeviceSettingsManager&) = delete;

  AttributeBytesIndexedList& GetAttributeBytesIndexedListRef() { return list_; }

 private:
  AttributeBytesIndexedList list_;
};

namespace kvspl {

// The feature whose value the cloud transport hands to the cloud print API with the printer.
inline constexpr uint32_t kCloudPrintFeature = 1049;

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_DEVICE_SETTINGS_MANAGER_H_
