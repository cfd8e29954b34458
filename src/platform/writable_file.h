// WritableFile: a new file written from start to end, as a driver writes its spool files. The
// file is created by Create (so a watcher sees it appear), held open while it is written, and
// closed by Close or when the object is destroyed.

#ifndef KVSPL_PLATFORM_WRITABLE_FILE_H_
#define KVSPL_PLATFORM_WRITABLE_FILE_H_

#include <cstddef>
#include <memory>

#include "base/ckstring.h"

class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Creates the file at `path`; null when it exists already or cannot be created.
  static std::unique_ptr<WritableFile> Create(const CKString& path);

  // Appends `count` bytes; false when not all of them could be written.
  virtual bool Append(const void* bytes, size_t count) = 0;
  // Closes the file; false when the system reports an error. Further calls do nothing.
  virtual bool Close() = 0;
};

#endif  // KVSPL_PLATFORM_WRITABLE_FILE_H_
