#include "base/byte_buffer.h"

#include "base/secure_wipe.h"

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other) {
  if (this != &other) {
    Wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { Wipe(); }

void ByteBuffer::setWithLpbyte(const uint8_t* bytes, size_t length) {
  Wipe();
  if (bytes != nullptr && length > 0) bytes_.assign(bytes, bytes + length);
}

void ByteBuffer::Wipe() {
  // A secure wipe cannot be optimised away like a plain memset before a free.
  if (!bytes_.empty()) kvspl::SecureWipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}
