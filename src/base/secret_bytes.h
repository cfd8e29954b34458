// SecretBytes: a fixed-size run of bytes that holds a credential (a cloud user token, the machine
// key, the plain text of a sealed trailer). The bytes are overwritten before their memory is given
// back, so a later allocation, a swap file or a core file does not find them. There is no growth:
// a reallocation would leave a copy behind.

#ifndef KVSPL_BASE_SECRET_BYTES_H_
#define KVSPL_BASE_SECRET_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kvspl {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(size_t size);
  SecretBytes(const void* bytes, size_t size);
  SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(); }

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }
  // Keeps the first `size` bytes (no more than there are) and wipes the rest.
  void Truncate(size_t size);
  // Overwrites the bytes and frees them; the object is empty afterwards.
  void Wipe();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace kvspl

#endif  // KVSPL_BASE_SECRET_BYTES_H_
