// AES-256-GCM through BCrypt (CNG). GCM as BCrypt does it is the same construction OpenSSL runs on
// Linux: a 96-bit nonce, the associated data authenticated first, a 128-bit tag. Both therefore
// give the same bytes, which the known-answer tests check on each system.

#include "platform/win32/lean_windows.h"
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>
#include <memory>

#include "platform/authenticated_cipher.h"

namespace kvspl {
namespace {

// BCrypt reports success and failure as NTSTATUS; ntstatus.h clashes with winnt.h's subset.
constexpr NTSTATUS kStatusSuccess = 0;

struct AlgorithmClose {
  void operator()(void* algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
using Algorithm = std::unique_ptr<void, AlgorithmClose>;

struct KeyDestroy {
  void operator()(void* key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

bool FitsUlong(size_t size) { return size <= ULONG_MAX; }

// An AES-256 key in GCM mode; null when BCrypt refuses. The key object's memory is BCrypt's own
// (no buffer passed), freed and wiped by BCryptDestroyKey.
Key GcmKey(const uint8_t* key) {
  BCRYPT_ALG_HANDLE algorithm_handle = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm_handle, BCRYPT_AES_ALGORITHM, nullptr, 0) !=
      kStatusSuccess) {
    return nullptr;
  }
  Algorithm algorithm(algorithm_handle);
  auto* mode = const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM);
  if (BCryptSetProperty(algorithm.get(), BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                        sizeof(BCRYPT_CHAIN_MODE_GCM), 0) != kStatusSuccess) {
    return nullptr;
  }
  BCRYPT_KEY_HANDLE key_handle = nullptr;
  if (BCryptGenerateSymmetricKey(algorithm.get(), &key_handle, nullptr, 0, const_cast<PUCHAR>(key),
                                 kAes256KeyBytes, 0) != kStatusSuccess) {
    return nullptr;
  }
  // A key stays usable after its provider is closed.
  return Key(key_handle);
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(const uint8_t* nonce, const uint8_t* associated,
                                               size_t associated_size, const uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = kGcmNonceBytes;
  info.pbAuthData = associated_size != 0 ? const_cast<PUCHAR>(associated) : nullptr;
  info.cbAuthData = static_cast<ULONG>(associated_size);
  info.pbTag = const_cast<PUCHAR>(tag);
  info.cbTag = kGcmTagBytes;
  return info;
}

}  // namespace

bool FillRandomBytes(uint8_t* data, size_t size) {
  return FitsUlong(size) && BCryptGenRandom(nullptr, data, static_cast<ULONG>(size),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG) == kStatusSuccess;
}

bool SealAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* plain, size_t size, uint8_t* cipher,
                   uint8_t* tag) {
  if (!FitsUlong(size) || !FitsUlong(associated_size)) return false;
  Key gcm_key = GcmKey(key);
  if (!gcm_key) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, associated, associated_size, tag);
  ULONG written = 0;
  return BCryptEncrypt(gcm_key.get(), const_cast<PUCHAR>(plain), static_cast<ULONG>(size), &info,
                       nullptr, 0, cipher, static_cast<ULONG>(size), &written,
                       0) == kStatusSuccess &&
         written == size;
}

bool OpenAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* cipher, size_t size, const uint8_t* tag,
                   uint8_t* plain) {
  if (!FitsUlong(size) || !FitsUlong(associated_size)) return false;
  Key gcm_key = GcmKey(key);
  if (!gcm_key) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, associated, associated_size, tag);
  ULONG written = 0;
  // A wrong tag gives STATUS_AUTH_TAG_MISMATCH; any failure is a refusal.
  return BCryptDecrypt(gcm_key.get(), const_cast<PUCHAR>(cipher), static_cast<ULONG>(size), &info,
                       nullptr, 0, plain, static_cast<ULONG>(size), &written,
                       0) == kStatusSuccess &&
         written == size;
}

}  // namespace kvspl
