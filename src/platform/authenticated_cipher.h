// AES-256-GCM and the system's random bytes: what the cloud token seal needs from a
// cryptographic library. Linux uses OpenSSL, Windows BCrypt; both give the same bytes for the same
// key, nonce and input, so a trailer sealed on one system opens on the other.

#ifndef KVSPL_PLATFORM_AUTHENTICATED_CIPHER_H_
#define KVSPL_PLATFORM_AUTHENTICATED_CIPHER_H_

#include <cstddef>
#include <cstdint>

namespace kvspl {

inline constexpr size_t kAes256KeyBytes = 32;
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;

// Fills `data` with `size` bytes from the system's cryptographic random source; false when the
// source fails (then nothing in `data` may be used).
bool FillRandomBytes(uint8_t* data, size_t size);

// Encrypts `plain` into `cipher` (same size; they may not overlap) under `key` (kAes256KeyBytes)
// and `nonce` (kGcmNonceBytes), authenticating `associated` too, and writes the kGcmTagBytes tag.
bool SealAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* plain, size_t size, uint8_t* cipher,
                   uint8_t* tag);

// The inverse: true only when the tag matches; on false the contents of `plain` are undefined and
// must not be used.
bool OpenAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* cipher, size_t size, const uint8_t* tag,
                   uint8_t* plain);

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_AUTHENTICATED_CIPHER_H_
