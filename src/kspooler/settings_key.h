// SettingsKey: the agent's settings key, opened when constructed and read through the table of
// settings.h. A key that cannot be opened, or a value that is absent or of another type, reads
// as the setting's default, so a broken registry never stops a job.
//
// Construct one where a value is to be read: every setting is read at the step that needs it,
// so a change in the registry takes effect with the next read.

#ifndef KVSPL_KSPOOLER_SETTINGS_KEY_H_
#define KVSPL_KSPOOLER_SETTINGS_KEY_H_

#include <chrono>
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

// The end of a wait bounded by a setting in seconds; a bound of 0 or less never ends.
class WaitBound {
 public:
  explicit WaitBound(int32_t seconds)
      : unbounded_(seconds <= 0), end_(Clock::now() + std::chrono::seconds(seconds)) {}
  using Clock = std::chrono::steady_clock;

  bool Reached() const { return !unbounded_ && Clock::now() >= end_; }
  // When the wait must end; the latest time there is for a wait without limit.
  Clock::time_point End() const { return unbounded_ ? Clock::time_point::max() : end_; }

 private:
  bool unbounded_;
  Clock::time_point end_;
};

#endif  // KVSPL_KSPOOLER_SETTINGS_KEY_H_
