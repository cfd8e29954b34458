#include "platform/source_file.h"

#include "platform/local_time.h"
#include "platform/win32/file_win32.h"

namespace kvspl {
namespace {

using win32::Follow;
using win32::UniqueFileHandle;

// Others may read along, and the file may be deleted under us, but a handle that can write
// makes the open fail with a sharing violation: that is the writer still at work. A handle that
// refuses readers altogether counts the same, since we could not read it yet either.
constexpr DWORD kShareWithReaders = FILE_SHARE_READ | FILE_SHARE_DELETE;

enum class Probe { kOpened, kBeingWritten, kCannotOpen };

Probe OpenUnlessWritten(const CKString& path, UniqueFileHandle* file,
                        BY_HANDLE_FILE_INFORMATION* info) {
  *file = win32::OpenRegularFile(path, Follow::kNothing, info, kShareWithReaders);
  if (file->valid()) return Probe::kOpened;
  if (GetLastError() != ERROR_SHARING_VIOLATION) return Probe::kCannotOpen;
  // Only a plain file counts as being written: a link or directory under the name is refused
  // whoever holds it.
  const auto what = win32::QueryFile(path, Follow::kNothing);
  if (!what || (what->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                          FILE_ATTRIBUTE_DEVICE))) {
    return Probe::kCannotOpen;
  }
  return Probe::kBeingWritten;
}

class Win32SourceFile final : public SourceFile {
 public:
  Win32SourceFile(UniqueFileHandle file, const BY_HANDLE_FILE_INFORMATION& info)
      : file_(std::move(file)), info_(info) {}

  uint64_t Size() const override { return static_cast<uint64_t>(win32::SizeOf(info_)); }

  LocalDateTime ModificationTime() const override {
    LocalDateTime result;
    // FILETIME counts 100 ns steps from 1601-01-01, 11644473600 s before the epoch.
    const uint64_t ticks = (static_cast<uint64_t>(info_.ftLastWriteTime.dwHighDateTime) << 32) |
                           info_.ftLastWriteTime.dwLowDateTime;
    const int64_t seconds = static_cast<int64_t>(ticks / 10000000) - 11644473600LL;
    const auto local = ToLocalCalendar(seconds);
    if (!local) return result;
    result.year = local->tm_year + 1900;
    result.month = local->tm_mon + 1;
    result.day = local->tm_mday;
    result.hour = local->tm_hour;
    result.minute = local->tm_min;
    result.second = local->tm_sec;
    return result;
  }

  int64_t Read(void* buffer, size_t count) override {
    return win32::ReadFully(file_.get(), buffer, count);
  }

 private:
  UniqueFileHandle file_;
  BY_HANDLE_FILE_INFORMATION info_;
};

}  // namespace

std::unique_ptr<SourceFile> SourceFile::Open(const CKString& path, OpenError* error) {
  OpenError ignored;
  if (error == nullptr) error = &ignored;
  UniqueFileHandle file;
  BY_HANDLE_FILE_INFORMATION info{};
  switch (OpenUnlessWritten(path, &file, &info)) {
    case Probe::kOpened:
      *error = OpenError::kNone;
      return std::make_unique<Win32SourceFile>(std::move(file), info);
    case Probe::kBeingWritten:
      *error = OpenError::kBeingWritten;
      return nullptr;
    case Probe::kCannotOpen:
      break;
  }
  *error = OpenError::kCannotOpen;
  return nullptr;
}

bool SourceFile::IsBeingWritten(const CKString& path) {
  UniqueFileHandle file;
  BY_HANDLE_FILE_INFORMATION info{};
  return OpenUnlessWritten(path, &file, &info) == Probe::kBeingWritten;
}

}  // namespace kvspl
