/*
 * Clears memory with OPENSSL_cleanse, which the compiler cannot drop as a dead store.
 */
#include "platform/secure_wipe.h"

#include <openssl/crypto.h>

namespace kvspl {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace kvspl
