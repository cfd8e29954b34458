#include "platform/file_pattern.h"
#include "platform/operating_system.h"

#include "platform/win32/file_win32.h"

using kvspl::win32::UniqueFileHandle;
using kvspl::win32::Wide;

bool OperatingSystem::IsFileInUse(const CKString& path) const {
  // Asking for the file with no sharing at all fails with a sharing violation exactly while
  // another handle holds it open, whatever that handle shares.
  UniqueFileHandle probe(CreateFileW(Wide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (probe.valid()) return false;
  // A missing file, or one we may not read, has no user we could wait for.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool OperatingSystem::DeleteDirectory(const CKString& directory, const CKString& pattern) {
  CKString folder = directory;
  if (!folder.IsEmpty()) {
    const char16_t last = folder.c_str()[folder.GetLength() - 1];
    if (last != u'\\' && last != u'/' && last != u':') folder += u'\\';
  }
  // Every entry is listed and matched here rather than by FindFirstFile's own wildcards, which
  // also match the short 8.3 names and treat "*.TKT" as "*.TKT*".
  WIN32_FIND_DATAW entry{};
  CKString everything = folder;
  everything += u"*";
  HANDLE search = FindFirstFileExW(Wide(everything), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool all_deleted = true;
  do {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;  // never a sub-directory
    const CKString name(reinterpret_cast<const char16_t*>(entry.cFileName));
    if (!MatchesFilePattern(name, pattern)) continue;
    CKString path = folder;
    path += name;
    if (!DeleteFileW(Wide(path)) && GetLastError() != ERROR_FILE_NOT_FOUND) all_deleted = false;
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return all_deleted;
}
