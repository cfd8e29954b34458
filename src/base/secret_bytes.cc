/*
 * Keeps bytes in a heap block that Wipe zeroes before freeing. Both assignments and the destructor
 * end in Wipe, so replaced contents are erased too.
 */
#include "base/secret_bytes.h"

#include "base/secure_wipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kvspl {

SecretBytes::SecretBytes(size_t size)
    : bytes_(size ? std::make_unique<uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(const void* bytes, size_t size) : SecretBytes(size) {
  // An empty source may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(bytes_.get(), bytes, size);
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // The copy is complete before the move wipes the old bytes, so a failed allocation leaves this
  // object unchanged.
  if (this != &other) *this = SecretBytes(other);
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::Truncate(size_t size) {
  if (size >= size_) return;
  // A secure wipe cannot be optimised away like a plain memset before a free.
  kvspl::SecureWipe(bytes_.get() + size, size_ - size);
  // Lowered last: Wipe covers just size_ bytes.
  size_ = size;
}

void SecretBytes::Wipe() {
  if (bytes_) kvspl::SecureWipe(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

}  // namespace kvspl
