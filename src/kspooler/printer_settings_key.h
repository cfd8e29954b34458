// PrinterSettingsKey: one printer's settings key, Software\Kalvera\Printers\<name>, opened when
// constructed and read through settings.h's table of per-printer settings. A key that cannot be
// opened (no such printer, no registry), or a value that is absent or of another type, reads as
// the setting's default.

#ifndef KVSPL_KSPOOLER_PRINTER_SETTINGS_KEY_H_
#define KVSPL_KSPOOLER_PRINTER_SETTINGS_KEY_H_

#include <cstdint>
#include <optional>

#include "base/ckstring.h"
#include "kspooler/settings.h"
#include "kvutil/registry_key.h"

class PrinterSettingsKey {
 public:
  explicit PrinterSettingsKey(const CKString& printerName);

  bool Boolean(const PrinterSetting& setting) const;
  int32_t Long(const PrinterSetting& setting) const;
  CKString Text(const PrinterSetting& setting) const;

 private:
  std::optional<RegistryKey> key_;
};

#endif  // KVSPL_KSPOOLER_PRINTER_SETTINGS_KEY_H_
