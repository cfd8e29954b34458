#include "base/secure_wipe.h"

#include <atomic>

namespace kvspl {

void SecureWipe(void* data, size_t size) {
  // Writes through a volatile pointer are observable behaviour, so the compiler keeps every one
  // of them even when the memory is freed right after; the fence keeps later code from being
  // moved before them. This is what the systems' own wipe functions do.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace kvspl
