#include "platform/writable_file.h"

#include <algorithm>

#include "platform/win32/file_win32.h"

namespace kvspl::win32 {
namespace {

class Win32WritableFile final : public WritableFile {
 public:
  explicit Win32WritableFile(UniqueFileHandle file) : file_(std::move(file)) {}

  bool Append(const void* bytes, size_t count) override {
    if (!file_.valid()) return false;
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file_.get(), next, chunk, &written, nullptr) || written == 0) return false;
      next += written;
      count -= written;
    }
    return true;
  }

  bool Close() override { return file_.reset(); }

 private:
  UniqueFileHandle file_;
};

}  // namespace
}  // namespace kvspl::win32

std::unique_ptr<WritableFile> WritableFile::Create(const CKString& path) {
  // Shared for reading and deletion as a driver shares its spool files: the agent reads while
  // the file grows, but nobody else writes to it.
  kvspl::win32::UniqueFileHandle file(CreateFileW(
      kvspl::win32::Wide(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return nullptr;
  return std::make_unique<kvspl::win32::Win32WritableFile>(std::move(file));
}
