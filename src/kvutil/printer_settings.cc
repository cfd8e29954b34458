/*
 * Builds the path of one printer's settings key and opens it for reading.
 */
#include "kvutil/printer_settings.h"

namespace kvspl {

std::optional<RegistryKey> OpenPrinterSettingsKey(const CKString& printer_name) {
  // Without this check the path would end in a bare backslash.
  if (printer_name.IsEmpty()) return std::nullopt;
  CKString name(kPrintersKeyName);
  name += u'\\';
  name += printer_name;
  const RegistryKey root(RegistryRoot::kLocalMachine, false);
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  if (!RegistryKey::OpenRegistryKey(key, root, name, kKeyRead)) return std::nullopt;
  return key;
}

}  // namespace kvspl
