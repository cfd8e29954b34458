#include "platform/durable_file.h"

#include <algorithm>

#include "platform/win32/file_win32.h"

namespace kvspl::win32 {
namespace {

std::string Reason(const char* step) {
  return std::string(step) + ": " + DescribeKernelError(GetLastError());
}

// Writes at an explicit offset, so the file pointer plays no part. Offset 0x100000005 splits into
// a low half of 5 and a high half of 1; a chunk stops at 1 GiB because WriteFile counts in a
// DWORD.
bool WriteAll(HANDLE file, uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, &at)) return false;
    if (written == 0) {
      // A success that wrote nothing would loop forever and sets no error code, so one is supplied
      // for Reason.
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
    offset += written;
  }
  return true;
}

// The directory that holds `path`, flushed where the system lets one be. Windows makes a rename
// durable within MoveFileExW (MOVEFILE_WRITE_THROUGH) and has no flush of a directory's names;
// Wine, which does not write through, takes this for an fsync of the directory. Best effort,
// then: where the system refuses, the write-through stands.
void FlushDirectoryOf(const CKString& path) {
  std::u16string directory(path.view());
  const size_t separator = directory.find_last_of(u"\\/");
  if (separator == std::u16string::npos) return;
  directory.resize(separator);
  UniqueFileHandle handle(CreateFileW(reinterpret_cast<const wchar_t*>(directory.c_str()),
                                      GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.valid()) FlushFileBuffers(handle.get());
}

// Cuts `file` to nothing and flushes that.
bool Empty(HANDLE file) {
  LARGE_INTEGER start{};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) &&
         FlushFileBuffers(file);
}

class Win32DurableFile final : public DurableFile {
 public:
  Win32DurableFile(UniqueFileHandle file, uint64_t end) : file_(std::move(file)), end_(end) {}

  bool Append(std::string_view bytes, std::string* error) override {
    if (failed_) {
      *error = "an earlier write or flush of the file failed";
      return false;
    }
    if (!WriteAll(file_.get(), end_, bytes)) {
      *error = Reason("WriteFile");
      failed_ = true;
      return false;
    }
    end_ += bytes.size();
    if (!FlushFileBuffers(file_.get())) {
      *error = Reason("FlushFileBuffers");
      failed_ = true;
      return false;
    }
    return true;
  }

  bool Discard() override {
    if (!Empty(file_.get())) return false;
    end_ = 0;
    return true;
  }

 private:
  UniqueFileHandle file_;
  uint64_t end_;
  bool failed_ = false;
};

}  // namespace
}  // namespace kvspl::win32

DurableFile::ReadResult DurableFile::Read(const CKString& path, size_t limit, std::string* contents,
                                          std::string* error) {
  using kvspl::win32::Follow;
  contents->clear();
  const auto found = kvspl::win32::QueryFile(path, Follow::kNothing);
  if (!found) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ReadResult::kMissing;
    *error = kvspl::win32::Reason("open");
    return ReadResult::kUnreadable;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const auto file = kvspl::win32::OpenRegularFile(path, Follow::kNothing, &info);
  if (!file.valid()) {
    *error = "not a regular file";
    return ReadResult::kUnreadable;
  }
  if (static_cast<uint64_t>(kvspl::win32::SizeOf(info)) > limit) return ReadResult::kTooLarge;
  // One byte beyond the limit reveals growth since the size check: with a limit of 100, a read of
  // 101 bytes means too large.
  std::string bytes(limit + 1, '\0');
  const int64_t got = kvspl::win32::ReadFully(file.get(), bytes.data(), bytes.size());
  if (got < 0) {
    *error = kvspl::win32::Reason("ReadFile");
    return ReadResult::kUnreadable;
  }
  if (static_cast<uint64_t>(got) > limit) return ReadResult::kTooLarge;  // it grew meanwhile
  bytes.resize(static_cast<size_t>(got));
  *contents = std::move(bytes);
  return ReadResult::kRead;
}

std::unique_ptr<DurableFile> DurableFile::Replace(const CKString& path, std::string_view contents,
                                                  std::string* error) {
  using kvspl::win32::Wide;
  CKString temporary = path;
  temporary += u".new";
  // DeleteFileW removes a link itself, never what it leads to.
  if (!DeleteFileW(Wide(temporary)) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    *error = kvspl::win32::Reason("DeleteFileW");
    return nullptr;
  }
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT never follows a link and never opens a file
  // someone slipped in after the delete. Delete sharing lets the rename below move the file
  // while this handle stays open for the appends.
  kvspl::win32::UniqueFileHandle file(
      CreateFileW(Wide(temporary), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    *error = kvspl::win32::Reason("CreateFileW");
    return nullptr;
  }
  const auto fail = [&](const char* step) -> std::unique_ptr<DurableFile> {
    *error = kvspl::win32::Reason(step);
    file.reset();
    DeleteFileW(Wide(temporary));
    return nullptr;
  };
  if (!kvspl::win32::WriteAll(file.get(), 0, contents)) return fail("WriteFile");
  if (!FlushFileBuffers(file.get())) return fail("FlushFileBuffers");
  if (!MoveFileExW(Wide(temporary), Wide(path),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("MoveFileExW");
  }
  kvspl::win32::FlushDirectoryOf(path);
  return std::make_unique<kvspl::win32::Win32DurableFile>(std::move(file), contents.size());
}

bool DurableFile::Remove(const CKString& path, std::string* error) {
  using kvspl::win32::Wide;
  // The removal of a name reaches the disk with the volume's metadata, some time later: the file
  // is emptied first, and that flushed, so that a name that comes back leads to nothing.
  bool emptied = true;
  {
    const auto file = kvspl::win32::OpenRegularFile(
        path, kvspl::win32::Follow::kNothing, nullptr,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, GENERIC_READ | GENERIC_WRITE);
    if (file.valid()) {
      emptied = kvspl::win32::Empty(file.get());
      if (!emptied) *error = kvspl::win32::Reason("FlushFileBuffers");
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      emptied = false;
      *error = "not a regular file that can be emptied";
    }
  }
  if (!DeleteFileW(Wide(path)) && GetLastError() != ERROR_FILE_NOT_FOUND && emptied) {
    *error = kvspl::win32::Reason("DeleteFileW");
  }
  kvspl::win32::FlushDirectoryOf(path);
  return emptied;
}
