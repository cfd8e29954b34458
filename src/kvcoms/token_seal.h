// Sealing of a cloud user's token into a job ticket's trailer.
//
// The trailer is the token's fields sealed with AES-256-GCM under the machine key
// (machine_key.h). Layout, all integers little-endian:
//
//   offset  size  content
//   0       4     "KVTK"
//   4       1     format version, 1
//   5       12    nonce, random for every sealing
//   17      n     ciphertext of the fields
//   17+n    16    GCM tag over the ciphertext, authenticating bytes 0..4 as well
//
// The plain text of version 1 is the five fields in this order, each a u32 byte count followed
// by that many bytes of UTF-8: primary URL, secondary URL (may be empty), creation time and
// expiration time (ISO 8601 texts, either may be empty), token data (the bearer credential,
// visible ASCII). Nothing may follow the last field.
//
// Unseal answers false for every trailer it cannot fully trust: empty, too short, another magic
// or version, a tag that does not match (wrong key, any byte changed) or a plain text that does
// not parse. It never says which, so a trailer cannot be probed.

#ifndef KVSPL_KVCOMS_TOKEN_SEAL_H_
#define KVSPL_KVCOMS_TOKEN_SEAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/secret_bytes.h"

namespace kvspl {

// The fields of a user token, as the cloud service issued them.
struct UserTokenFields {
  std::string primary_url;
  std::string secondary_url;
  std::string creation_time;
  std::string expiration_time;
  SecretBytes token;
};

inline constexpr size_t kMachineKeyBytes = 32;
// Bound on each field, far above any real URL, time or token.
inline constexpr size_t kMaxTokenFieldBytes = 16 * 1024;

// Seals `fields` under `key` (kMachineKeyBytes long). False only when the fields exceed the bound,
// the key has the wrong size or OpenSSL fails.
bool SealUserToken(const SecretBytes& key, const UserTokenFields& fields,
                   std::vector<uint8_t>* sealed);

// Opens a trailer made by SealUserToken under the same key.
bool UnsealUserToken(const SecretBytes& key, const uint8_t* sealed, size_t size,
                     UserTokenFields* fields);

// The current time as ISO 8601 text in UTC, to the second ("2021-03-04T08:04:09Z").
std::string CurrentTimeIso8601();

// Whether token data can go into an HTTP header as it is: visible ASCII only, no blank, no line
// break, not empty.
bool IsWellFormedTokenData(std::string_view token);

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_TOKEN_SEAL_H_
