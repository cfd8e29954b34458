// Where the machine key file lives, how its protection is checked, and keeping secrets out of
// crash dumps: the parts of the machine key (kvcoms/machine_key.h) that differ by system.
//
// Linux: /etc/kalvera/cloud.key; the file must be a regular file that grants nothing to other
// users and that its group cannot write. Root's key that the group of an unprivileged agent may
// read (root:lp, mode 0640) passes. Windows: %ProgramData%\Kalvera\cloud.key; its access
// list must grant reading or writing to no one but the owner, SYSTEM and Administrators.

#ifndef KVSPL_PLATFORM_MACHINE_KEY_FILE_H_
#define KVSPL_PLATFORM_MACHINE_KEY_FILE_H_

#include <string>

#include "base/ckstring.h"
#include "base/secret_bytes.h"

namespace kvspl {

enum class MachineKeyError { kNone, kMissing, kUnsafePermissions, kMalformed };

// The key file's place when KVSPL_CLOUD_KEY does not name one.
CKString DefaultMachineKeyPath();

// The key file's text, at most 66 bytes, once its kind and protection are checked.
SecretBytes ReadMachineKeyText(const CKString& path, MachineKeyError* error);

// Lets the members of `group` read the key file at `path` (Linux: the file's group becomes
// `group`, its mode 0640), for an agent that runs as an unprivileged member of that group. False,
// with the reason in `error`, when the group is unknown or the file cannot be changed. Windows
// keys are shared through their access list, not a group: there it always fails.
bool LetGroupReadMachineKey(const CKString& path, const std::string& group, std::string* error);

// What an operator runs to give the file the protection the check wants.
const char* MachineKeyProtectionHint();

// Keeps this process out of crash dumps (and other users' debuggers) from now on: called before a
// token is handled in the clear, since a dump would carry it.
void KeepSecretsOutOfDumps();

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_MACHINE_KEY_FILE_H_
