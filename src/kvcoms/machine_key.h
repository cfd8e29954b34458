// The machine key that seals cloud user tokens into job tickets (token_seal.h).
//
// The key lives in a file named by KVSPL_CLOUD_KEY (default: machine_key_file.h): one line of
// 64 hexadecimal digits (32 bytes), a final line break allowed. The file must be protected from
// other users (on Linux a regular file with mode 0600 or 0640, for instance); a key others could
// read would let them open every user's token, and one others could write would let them plant
// their own. Such a file is refused like a missing one.
//
// CreateMachineKey writes a new random key for the owner alone, or for the owner and the members
// of a group (an unprivileged agent's, such as lp), and never replaces an existing file.

#ifndef KVSPL_KVCOMS_MACHINE_KEY_H_
#define KVSPL_KVCOMS_MACHINE_KEY_H_

#include <string>

#include "base/ckstring.h"
#include "base/secret_bytes.h"
#include "platform/machine_key_file.h"

namespace kvspl {

// KVSPL_CLOUD_KEY when set and not empty, else the default.
CKString MachineKeyPath();

// Reads the key at `path`; empty on failure, with the reason in `error` when given.
SecretBytes ReadMachineKey(const CKString& path, MachineKeyError* error = nullptr);

// Creates a new key file at `path`, readable by the members of `group` too when one is given;
// false, with the reason in `error` when given, when a file is there already, the group cannot be
// given the file, or it cannot be written. A failure leaves no key behind.
bool CreateMachineKey(const CKString& path, const std::string& group = {},
                      std::string* error = nullptr);

// A line of text that tells an operator what is wrong with the key file; never any key bytes.
std::string DescribeMachineKeyError(MachineKeyError error, const CKString& path);

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_MACHINE_KEY_H_
