// SequentialFile: reads a file from its start to its end, the way the agent reads a job ticket.
//
// The file is opened for reading only and shared with everyone else: the printer driver may still
// hold it, write to it, replace it or delete it while it is read. Open takes regular files only:
// a directory, device or pipe that happens to carry a ticket's name counts as not openable, so a
// reader can never block on it. The file is closed when the object is destroyed.

#ifndef KVSPL_PLATFORM_SEQUENTIAL_FILE_H_
#define KVSPL_PLATFORM_SEQUENTIAL_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/ckstring.h"

class SequentialFile {
 public:
  virtual ~SequentialFile() = default;

  // The regular file at `path`, or null when it cannot be opened.
  static std::unique_ptr<SequentialFile> Open(const CKString& path);
  // Any readable file at `path`, pipes and devices included (a tool's input, not a ticket);
  // opening a FIFO waits for its writer. Null when it cannot be opened.
  static std::unique_ptr<SequentialFile> OpenAnyKind(const CKString& path);
  // The process's standard input, read as bytes whatever it is (pipe, terminal, file).
  static std::unique_ptr<SequentialFile> StandardInput();

  // Reads up to `count` bytes into `buffer`, stopping early only at the end of the file. Returns
  // the number of bytes read (0 at the end), or -1 when the system reports an error.
  virtual int64_t Read(void* buffer, size_t count) = 0;

  // How many bytes lie between the read position and the end of the file as it is now, or -1
  // when that cannot be told (a pipe, for instance).
  virtual int64_t RemainingBytes() = 0;
};

#endif  // KVSPL_PLATFORM_SEQUENTIAL_FILE_H_
