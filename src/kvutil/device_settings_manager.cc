/*
 * Reads a printer's feature from its settings key, opened anew on each call.
 */
#include "kvutil/device_settings_manager.h"

#include <string>

#include "kvutil/printer_settings.h"

int32_t AttributeBytesIndexedList::GetIntegerValue(const AttributeBytesFeatureId& feature,
                                                   bool* found) const {
  if (found != nullptr) *found = false;
  const auto key = kvspl::OpenPrinterSettingsKey(printer_name_);
  if (!key) return 0;
  const CKString name = CKString::FromUtf8("Feature" + std::to_string(feature.GetId()));
  RegistryReading reading;
  const int32_t value = key->GetLongValue(name, 0, &reading);
  // Tells a stored 0 from the default 0; found stays false when the key cannot be opened.
  if (found != nullptr) *found = reading.source == RegistryReading::Source::kStored;
  return value;
}
