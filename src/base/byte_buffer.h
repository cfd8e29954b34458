// ByteBuffer: an owned run of bytes, as the utility library hands binary data around (the
// enciphered cloud token of a ticket, for instance). The bytes are wiped when the buffer is
// destroyed or replaced, since they may be credentials.

#ifndef KVSPL_BASE_BYTE_BUFFER_H_
#define KVSPL_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer& other) = default;
  ByteBuffer& operator=(const ByteBuffer& other);
  ~ByteBuffer();

  // Replaces the contents by a copy of `length` bytes at `bytes` (none when bytes is null).
  void setWithLpbyte(const uint8_t* bytes, size_t length);

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe();

  std::vector<uint8_t> bytes_;
};

#endif  // KVSPL_BASE_BYTE_BUFFER_H_
