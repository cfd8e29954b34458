#include "platform/win32/file_win32.h"

#include <algorithm>

namespace kvspl::win32 {

UniqueFileHandle OpenRegularFile(const CKString& path, Follow follow,
                                 BY_HANDLE_FILE_INFORMATION* info, DWORD share, DWORD access) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (follow == Follow::kNothing) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  UniqueFileHandle file(
      CreateFileW(Wide(path), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return {};
  // Devices (NUL, COM1) and pipes are not disk files; a pipe or device never blocks the open
  // itself on Windows, so checking after the open is enough.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return {};
  BY_HANDLE_FILE_INFORMATION details{};
  if (!GetFileInformationByHandle(file.get(), &details)) return {};
  if (details.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
    return {};
  }
  if (info != nullptr) *info = details;
  return file;
}

std::optional<BY_HANDLE_FILE_INFORMATION> QueryFile(const CKString& path, Follow follow) {
  // No access asked for: the attributes and identity only, which every share mode allows.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == Follow::kNothing) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueFileHandle file(CreateFileW(Wide(path), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return info;
}

int64_t ReadFully(HANDLE handle, void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    // ReadFile counts in DWORDs: a request of 4 GiB or more goes in pieces.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, bytes + done, chunk, &got, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer closed its end
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

}  // namespace kvspl::win32
