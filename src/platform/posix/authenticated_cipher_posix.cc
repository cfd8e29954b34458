/*
 * Encrypts and decrypts whole buffers with AES-256-GCM and draws random bytes, all through
 * OpenSSL. Sealing gives ciphertext and a separate tag; opening succeeds only with the same key,
 * nonce and associated data. Each seal or open makes its own context, so no state passes between
 * calls.
 */
#include "platform/authenticated_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace kvspl {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL takes lengths as int: with a 32-bit int, 2147483647 passes, while 2147483648 is refused
// before a cast could change it.
bool FitsInt(size_t size) { return size <= static_cast<size_t>(INT_MAX); }

}  // namespace

bool FillRandomBytes(uint8_t* data, size_t size) {
  return FitsInt(size) && RAND_bytes(data, static_cast<int>(size)) == 1;
}

bool SealAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* plain, size_t size, uint8_t* cipher,
                   uint8_t* tag) {
  if (!FitsInt(size) || !FitsInt(associated_size)) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The null output marks the associated data as authenticated only, and it must precede the
  // plaintext. No IV length is set, so the nonce is GCM's default 12 bytes. The tag exists only
  // after the final step.
  return context &&
         EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(context.get(), nullptr, &length, associated,
                           static_cast<int>(associated_size)) == 1 &&
         EVP_EncryptUpdate(context.get(), cipher, &length, plain, static_cast<int>(size)) == 1 &&
         EVP_EncryptFinal_ex(context.get(), cipher + length, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                             tag) == 1;
}

bool OpenAes256Gcm(const uint8_t* key, const uint8_t* nonce, const uint8_t* associated,
                   size_t associated_size, const uint8_t* cipher, size_t size, const uint8_t* tag,
                   uint8_t* plain) {
  if (!FitsInt(size) || !FitsInt(associated_size)) return false;
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // Plaintext is written before the final step compares the tag, so the contents of `plain` count
  // only when this returns true.
  return context &&
         EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(context.get(), nullptr, &length, associated,
                           static_cast<int>(associated_size)) == 1 &&
         EVP_DecryptUpdate(context.get(), plain, &length, cipher, static_cast<int>(size)) == 1 &&
         EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                             const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptFinal_ex(context.get(), plain + length, &length) == 1;
}

}  // namespace kvspl
