// The settings the agent keeps per printer: values under
// HKEY_LOCAL_MACHINE\Software\Kalvera\Printers\<printer name>, read like every other setting
// (afresh at every read, never written). The text resources read the printer's "Language" there
// and the device settings its features.

#ifndef KVSPL_KVUTIL_PRINTER_SETTINGS_H_
#define KVSPL_KVUTIL_PRINTER_SETTINGS_H_

#include <optional>

#include "base/ckstring.h"
#include "kvutil/registry_key.h"

namespace kvspl {

inline constexpr const char16_t* kPrintersKeyName = u"Software\\Kalvera\\Printers";

// The printer's key, or nothing when the name is empty or the key cannot be opened.
std::optional<RegistryKey> OpenPrinterSettingsKey(const CKString& printer_name);

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_PRINTER_SETTINGS_H_
