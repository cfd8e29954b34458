/*
 * Opens the settings key once per object and remembers whether that worked, so later reads go to
 * the registry or straight to the fallback.
 */
#include "kspooler/settings_key.h"

SettingsKey::SettingsKey()
    : root_(RegistryRoot::kLocalMachine, false), key_(RegistryRoot::kLocalMachine, false) {
  open_ = RegistryKey::OpenRegistryKey(key_, root_, kSettingsKeyName, kKeyRead);
}

bool SettingsKey::Boolean(const AgentSetting& setting) const {
  // Any non-zero fallback counts as true.
  const bool fallback = setting.fallback != 0;
  return open_ ? key_.GetBooleanValue(setting.name, fallback) : fallback;
}

int32_t SettingsKey::Long(const AgentSetting& setting) const {
  return open_ ? key_.GetLongValue(setting.name, setting.fallback) : setting.fallback;
}
