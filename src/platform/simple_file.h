// SimpleFile: plain questions about files by path. DoesFileExist is true while a file (of any
// kind) exists at `path`.
//
// The other helpers are the small file operations the agent's portable code needs and that the
// platform answers: the attribute probe, the size probe, deletion. Paths are CKStrings and
// converted to the system's form here.

#ifndef KVSPL_PLATFORM_SIMPLE_FILE_H_
#define KVSPL_PLATFORM_SIMPLE_FILE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ckstring.h"

// What names a file or directory whatever path reaches it: the same for every spelling of the
// path (a doubled separator, a symbolic link on the way), different for two files that exist at
// the same time. A number may be reused once its file is gone.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One version of a file: its identity, its size and the time of its last write (nanoseconds
// since 1970-01-01 UTC, as precise as the file system keeps it). A file that is removed and
// written again under the same name may get the same number back, but hardly the same number,
// size and time of writing together.
struct FileStamp {
  FileIdentity identity;
  int64_t size = 0;
  int64_t lastWrite = 0;
  bool operator==(const FileStamp&) const = default;
};

class SimpleFile {
 public:
  static bool DoesFileExist(const CKString& path);
  // Size in bytes, or -1 when the file cannot be examined (it is gone, for instance).
  static int64_t GetFileSize(const CKString& path);
  // Deletes one file; false when it could not be deleted.
  static bool DeleteFile(const CKString& path);
  // The identity of the file or directory at `path`; nothing when there is none.
  static std::optional<FileIdentity> GetFileIdentity(const CKString& path);
  // The stamp of the file at `path`; nothing when there is none.
  static std::optional<FileStamp> GetFileStamp(const CKString& path);
  // The names of the entries of `directory` that are not directories, in no particular order;
  // empty when the directory cannot be read.
  static std::vector<CKString> ListFiles(const CKString& directory);
};

#endif  // KVSPL_PLATFORM_SIMPLE_FILE_H_
