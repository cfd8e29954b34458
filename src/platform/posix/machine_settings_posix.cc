/*
 * Loads the machine settings from a registry file, at the path in KVSPL_REGISTRY unless that is
 * unset or empty.
 */
#include "platform/machine_settings.h"

#include <cstdlib>

namespace kvspl {

RegistryFile LoadMachineSettings() { return RegistryFile::Load(MachineSettingsSource()); }

std::string MachineSettingsSource() {
  const char* path = std::getenv("KVSPL_REGISTRY");
  return (path && *path) ? path : "/etc/kalvera/registry.reg";
}

bool MachineSettingsAreAFile() { return true; }

}  // namespace kvspl
