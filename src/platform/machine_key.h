// The machine key that seals cloud user tokens into job tickets (token_seal.h).
//
// The key lives in a file named by KVSPL_CLOUD_KEY (default /etc/kalvera/cloud.key): one line of
// 64 hexadecimal digits (32 bytes), a final line break allowed. The file must be a regular file
// that grants nothing to other users and that its group cannot write (mode 0600 or 0640, for
// instance); a key others could read would let them open every user's token, and one others could
// write would let them plant their own. Such a file is refused like a missing one.
//
// CreateMachineKey writes a new random key, mode 0600, and never replaces an existing file.

#ifndef KVSPL_PLATFORM_MACHINE_KEY_H_
#define KVSPL_PLATFORM_MACHINE_KEY_H_

#include <string>

#include "platform/ckstring.h"
#include "platform/secret_bytes.h"

namespace kvspl {

inline constexpr const char* kDefaultMachineKeyPath = "/etc/kalvera/cloud.key";

// KVSPL_CLOUD_KEY when set and not empty, else the default.
CKString MachineKeyPath();

enum class MachineKeyError { kNone, kMissing, kUnsafePermissions, kMalformed };

// Reads the key at `path`; empty on failure, with the reason in `error` when given.
SecretBytes ReadMachineKey(const CKString& path, MachineKeyError* error = nullptr);

// Creates a new key file at `path`; false when a file is there already or it cannot be written.
bool CreateMachineKey(const CKString& path);

// A line of text that tells an operator what is wrong with the key file; never any key bytes.
std::string DescribeMachineKeyError(MachineKeyError error, const CKString& path);

// The platform part: the key file's text, at most 66 bytes, once its kind and mode are checked.
SecretBytes ReadMachineKeyText(const CKString& path, MachineKeyError* error);

// Keeps this process out of core dumps (and other users' debuggers) from now on: called before a
// token is handled in the clear, since a dump would carry it. Linux: PR_SET_DUMPABLE 0.
void KeepSecretsOutOfCoreDumps();

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_MACHINE_KEY_H_
