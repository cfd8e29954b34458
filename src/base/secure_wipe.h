// SecureWipe: overwrites memory that held a secret (a token, a key, a password) so that the
// compiler cannot drop the writes as dead stores before the memory is freed.

#ifndef KVSPL_BASE_SECURE_WIPE_H_
#define KVSPL_BASE_SECURE_WIPE_H_

#include <cstddef>

namespace kvspl {

void SecureWipe(void* data, size_t size);

}  // namespace kvspl

#endif  // KVSPL_BASE_SECURE_WIPE_H_
