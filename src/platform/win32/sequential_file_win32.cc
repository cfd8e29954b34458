/*
 * Reads a file, device or pipe from front to back through one owned Win32 handle. The three
 * factories differ only in how they obtain that handle; each wraps it in the same reader, or
 * returns null when it gets none. Reading and the count of remaining bytes share the handle's file
 * position, so the count is taken from where the last read stopped.
 */
#include "platform/sequential_file.h"

#include <algorithm>

#include "platform/win32/file_win32.h"

namespace kvspl::win32 {
namespace {

class Win32SequentialFile final : public SequentialFile {
 public:
  explicit Win32SequentialFile(UniqueFileHandle file) : file_(std::move(file)) {}

  int64_t Read(void* buffer, size_t count) override {
    return ReadFully(file_.get(), buffer, count);
  }

  int64_t RemainingBytes() override {
    // Pipes and consoles have no size to subtract from, so the answer is -1 for unknown.
    if (GetFileType(file_.get()) != FILE_TYPE_DISK) return -1;
    LARGE_INTEGER size{};
    LARGE_INTEGER position{};
    // Moving by zero from the current position only reports it, so the next Read is undisturbed.
    if (!GetFileSizeEx(file_.get(), &size) ||
        !SetFilePointerEx(file_.get(), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
      return -1;
    }
    // A file cut to 100 bytes while the position stands at 150 gives 0, not -50, which would look
    // like an error.
    return std::max<int64_t>(0, size.QuadPart - position.QuadPart);
  }

 private:
  UniqueFileHandle file_;
};

}  // namespace
}  // namespace kvspl::win32

using kvspl::win32::UniqueFileHandle;
using kvspl::win32::Win32SequentialFile;

std::unique_ptr<SequentialFile> SequentialFile::Open(const CKString& path) {
  // A ticket may be reached through a link, as open(2) follows one on Linux; what it leads to
  // must still be a plain file.
  UniqueFileHandle file = kvspl::win32::OpenRegularFile(path, kvspl::win32::Follow::kReparsePoints);
  if (!file.valid()) return nullptr;
  return std::make_unique<Win32SequentialFile>(std::move(file));
}

std::unique_ptr<SequentialFile> SequentialFile::OpenAnyKind(const CKString& path) {
  // Full sharing lets other processes go on writing, renaming or deleting the file meanwhile.
  UniqueFileHandle file(CreateFileW(kvspl::win32::Wide(path), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return nullptr;
  return std::make_unique<Win32SequentialFile>(std::move(file));
}

std::unique_ptr<SequentialFile> SequentialFile::StandardInput() {
  // A duplicate, so that destroying the object leaves the process's standard input open.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return std::make_unique<Win32SequentialFile>(UniqueFileHandle(copy));
}
