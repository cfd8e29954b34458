/*
 * Reads one printer's settings with the default applied at two levels: without an open key a
 * getter returns it directly, and with one it hands it to the registry read.
 */
#include "kspooler/printer_settings_key.h"

#include "kvutil/printer_settings.h"

PrinterSettingsKey::PrinterSettingsKey(const CKString& printerName)
    : key_(kvspl::OpenPrinterSettingsKey(printerName)) {}

bool PrinterSettingsKey::Boolean(const PrinterSetting& setting) const {
  const bool fallback = setting.fallback != 0;
  return key_ ? key_->GetBooleanValue(setting.name, fallback) : fallback;
}

int32_t PrinterSettingsKey::Long(const PrinterSetting& setting) const {
  return key_ ? key_->GetLongValue(setting.name, setting.fallback) : setting.fallback;
}

CKString PrinterSettingsKey::Text(const PrinterSetting& setting) const {
  // A null default text becomes an empty string.
  const CKString fallback(setting.textDefault != nullptr ? setting.textDefault : u"");
  return key_ ? key_->GetStringValue(setting.name, fallback) : fallback;
}
