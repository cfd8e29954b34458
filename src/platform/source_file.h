// SourceFile: a finished file read once from start to end, as the ZIP writer packs a print file
// and the cloud client uploads one. Nothing is read into memory beyond what the caller asks for.
//
// The file is opened for reading while others may read it too, but not while anyone holds it open
// for writing: a file still being written would be packed or uploaded cut short, so Open tells
// that case apart (kBeingWritten) and WaitUntilNotBeingWritten lets a caller wait for the writer
// to let go. On Linux the probe takes a read lease, which the kernel grants only while no
// descriptor has the file open for writing; where leases are unavailable (not the file's owner,
// a file system without them) it looks for a writing descriptor in /proc/*/fdinfo.
//
// Only regular files open, and a symbolic link is never followed: the print files and archives
// lie in a directory filled by users who may have fewer rights than the agent, and a link there
// must not make the agent pack or upload a file those users could not read. A FIFO or a device
// under the name is refused without blocking.

#ifndef KVSPL_PLATFORM_SOURCE_FILE_H_
#define KVSPL_PLATFORM_SOURCE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/ckstring.h"
#include "platform/deadline.h"

namespace kvspl {

// A calendar time in the machine's local time zone, as ZIP headers store it.
struct LocalDateTime {
  int year = 1980;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class SourceFile {
 public:
  enum class OpenError { kNone, kCannotOpen, kBeingWritten };

  virtual ~SourceFile() = default;

  // The regular file at `path`, or null with the reason in `error`.
  static std::unique_ptr<SourceFile> Open(const CKString& path, OpenError* error);

  // Polls (every 50 ms) until no descriptor holds the file at `path` open for writing; returns
  // true at once when none does or the file cannot be examined. False when `deadline` came
  // while the file was still being written; without a deadline a writer that keeps the file
  // open keeps the caller waiting.
  static bool WaitUntilNotBeingWritten(const CKString& path,
                                       const Deadline& deadline = Deadline::Never());

  // Size in bytes when the file was opened.
  virtual uint64_t Size() const = 0;
  // Last modification, in local time.
  virtual LocalDateTime ModificationTime() const = 0;
  // Reads up to `count` bytes, stopping early only at the end of the file. Returns the number of
  // bytes read (0 at the end), or -1 when the system reports an error.
  virtual int64_t Read(void* buffer, size_t count) = 0;

 private:
  // Whether anyone holds the file at `path` open for writing; false when it cannot be examined.
  static bool IsBeingWritten(const CKString& path);
};

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_SOURCE_FILE_H_
