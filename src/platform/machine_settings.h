// The machine's settings store: the registry keys under HKEY_LOCAL_MACHINE that the agent reads
// (never writes), loaded afresh at every call so that a change applies at the next read.
//
// Linux: a file in the registry's export format (registry_file.h) named by KVSPL_REGISTRY,
// default /etc/kalvera/registry.reg; a missing file means the key cannot be opened. Windows: the
// registry itself, HKEY_LOCAL_MACHINE\Software\Kalvera and the keys below it.

#ifndef KVSPL_PLATFORM_MACHINE_SETTINGS_H_
#define KVSPL_PLATFORM_MACHINE_SETTINGS_H_

#include <string>

#include "platform/registry_file.h"

namespace kvspl {

// The settings as they are now. Not readable() when the store cannot be read at all.
RegistryFile LoadMachineSettings();

// Where the settings come from, for people: the file's path, or the registry.
std::string MachineSettingsSource();

// True when the settings live in a file that can be missing (Linux), so that an operator is
// told when it is.
bool MachineSettingsAreAFile();

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_MACHINE_SETTINGS_H_
