// SettingsKey: the agent's settings key, opened when constructed and read through the table of
// settings.h. A key that cannot be opened, or a value that is absent or of another type, reads
// as the setting's default, so a broken registry never stops a job.
//
// Construct one where a value is to be read: every setting is read at the step that needs it,
// so a change in the registry takes effect with the next read.

#ifndef KVSPL_KSPOOLER_SETTINGS_KEY_H_
#define KVSPL_KSPOOLER_SETTINGS_KEY_H_

#include <cstdint>

#include "kspooler/settings.h"
#include "kvutil/registry_key.h"

class SettingsKey {
 public:
  SettingsKey();

  bool Boolean(const AgentSetting& setting) const;
  int32_t Long(const AgentSetting& setting) const;

 private:
  RegistryKey root_;
  RegistryKey key_;
  bool open_ = false;
};

#endif  // KVSPL_KSPOOLER_SETTINGS_KEY_H_
