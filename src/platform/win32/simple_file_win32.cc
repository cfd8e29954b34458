/*
 * Answers questions about files by path, keeping no state between calls. Size, identity and stamp
 * come from a handle query that follows links, whereas the existence test and deletion act on the
 * name itself, so a dangling link exists yet has no size.
 */
#include "platform/simple_file.h"

#include "platform/win32/file_win32.h"

using kvspl::win32::Follow;
using kvspl::win32::QueryFile;
using kvspl::win32::Wide;

// True for a directory too; false also when the attributes cannot be read.
bool SimpleFile::DoesFileExist(const CKString& path) {
  return GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

int64_t SimpleFile::GetFileSize(const CKString& path) {
  // Through a handle rather than the directory entry: the entry of a file still being written
  // may lag behind what the writer has put in.
  const auto info = QueryFile(path, Follow::kReparsePoints);
  return info ? kvspl::win32::SizeOf(*info) : -1;
}

bool SimpleFile::DeleteFile(const CKString& path) { return DeleteFileW(Wide(path)) != 0; }

std::optional<FileIdentity> SimpleFile::GetFileIdentity(const CKString& path) {
  const auto info = QueryFile(path, Follow::kReparsePoints);
  if (!info) return std::nullopt;
  return kvspl::win32::IdentityOf(*info);
}

std::optional<FileStamp> SimpleFile::GetFileStamp(const CKString& path) {
  const auto info = QueryFile(path, Follow::kReparsePoints);
  if (!info) return std::nullopt;
  // FILETIME counts 100 ns steps from 1601-01-01; 11644473600 s lie between that and 1970.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(info->ftLastWriteTime.dwHighDateTime) << 32) |
                           info->ftLastWriteTime.dwLowDateTime);
  constexpr int64_t kTicksTo1970 = 116444736000000000;
  // A write one second after the start of 1970 leaves 10000000 ticks, stored as 1000000000 ns;
  // earlier times come out negative.
  return FileStamp{kvspl::win32::IdentityOf(*info), kvspl::win32::SizeOf(*info),
                   (ticks - kTicksTo1970) * 100};
}

std::vector<CKString> SimpleFile::ListFiles(const CKString& directory) {
  std::vector<CKString> names;
  CKString pattern = directory;
  if (!pattern.IsEmpty()) {
    const char16_t last = pattern.c_str()[pattern.GetLength() - 1];
    // "C:" must become "C:*", the current directory on that drive; a backslash would list the root
    // instead. An empty directory gives "*", the current directory.
    if (last != u'\\' && last != u'/' && last != u':') pattern += u'\\';
  }
  pattern += u"*";
  WIN32_FIND_DATAW entry{};
  HANDLE search =
      FindFirstFileExW(Wide(pattern), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  // A missing or unreadable directory gives the same empty list as one without files.
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    // This also drops the "." and ".." entries.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    names.emplace_back(reinterpret_cast<const char16_t*>(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}
