/*
 * Zeroes a caller's buffer with writes the optimiser may not drop.
 */
#include <windows.h>

#include "platform/secure_wipe.h"

namespace kvspl {

void SecureWipe(void* data, size_t size) {
  if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

}  // namespace kvspl
