// SimpleFile: plain questions about files by path. DoesFileExist is true while a file (of any
// kind) exists at `path`.
//
// The other helpers are the small file operations the agent's portable code needs and that the
// platform answers: the attribute probe, the size probe, deletion. Paths are CKStrings and
// converted to the system's form here.

#ifndef KVSPL_PLATFORM_SIMPLE_FILE_H_
#define KVSPL_PLATFORM_SIMPLE_FILE_H_

#include <cstdint>

#include "platform/ckstring.h"

class SimpleFile {
 public:
  static bool DoesFileExist(const CKString& path);
  // Size in bytes, or -1 when the file cannot be examined (it is gone, for instance).
  static int64_t GetFileSize(const CKString& path);
  // Deletes one file; false when it could not be deleted.
  static bool DeleteFile(const CKString& path);
};

#endif  // KVSPL_PLATFORM_SIMPLE_FILE_H_
