// SpoolFile: a print file opened for reading, the way the print classes follow it while a driver
// is still writing it.
//
// It owns at most one open descriptor and closes it when closed, reopened or destroyed, so a
// descriptor is closed exactly once per open however the follower closes and reopens the file.
// Offsets and sizes are 64-bit: print files of 2 GiB and more are read to their end.
//
// Read, Tell and Seek on a closed file fail (a negative result), as the C run-time calls they
// stand in for do on a closed descriptor; the follower relies on that to report a reopen that
// failed while the file had new data.
//
// The spool directory is filled by users who may have fewer rights than the agent, so only a
// regular file opens: a symbolic link, a FIFO, a directory or a device fails to open as a
// missing file does, at once and without a byte read. The file opened is remembered: Reopen
// and SizeIfSameFile answer only for that same file, so a file swapped in under the name while
// the follower waited counts as gone.

#ifndef KVSPL_PLATFORM_SPOOL_FILE_H_
#define KVSPL_PLATFORM_SPOOL_FILE_H_

#include <cstddef>
#include <cstdint>

#include "base/ckstring.h"

namespace kvspl {
class FileSender;
}

class SpoolFile {
 public:
  // What a path in the spool directory names now, the last step of it not followed if a link.
  enum class Kind { kMissing, kRegularFile, kOther };
  static Kind Examine(const CKString& path);

  SpoolFile() = default;
  ~SpoolFile() { Close(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Opens the regular file at `path` read-only (closing whatever was open) and remembers which
  // file it is. False when it cannot be opened or is not a regular file; the file is closed then.
  bool Open(const CKString& path);
  // Opens `path` again, at offset 0, only if it still names the file the last Open found. False
  // (and closed) otherwise.
  bool Reopen(const CKString& path);
  // The size of the file at `path` when it is the file the last Open found; -1 when the path
  // names another file or none, or when nothing was opened.
  int64_t SizeIfSameFile(const CKString& path) const;
  bool IsOpen() const { return descriptor_ >= 0; }

  // Reads up to `size` bytes at the current offset: the count read, 0 at the end of what the
  // file holds now, negative on an error or when the file is not open.
  int64_t Read(void* buffer, size_t size);
  // How many bytes, up to `limit`, the file holds beyond the current offset, without reading
  // them: 0 at the end of what it holds now, negative on an error or when the file is not open.
  // While the file is read front to back and a size it was seen to have lies ahead, this costs
  // no system call.
  int64_t BytesAhead(size_t limit);
  // The current offset, or -1 when the file is not open.
  int64_t Tell() const;
  // Moves to `offset` from the start; false when the file is not open or the move fails.
  bool Seek(int64_t offset);

  // Closes the file if it is open; closing a closed file does nothing.
  void Close();

 private:
  // Sends straight from the descriptor (file_sender.h), and tells SentFrom what it sent.
  friend class kvspl::FileSender;

  // The offset moved on by `count` bytes sent straight from the file; 0 sent means the file
  // holds less than it was seen to.
  void SentFrom(int64_t count) {
    if (count > 0 && offset_ >= 0) offset_ += count;
    if (count == 0) seen_size_ = -1;
  }

  // A C run-time descriptor on every platform we build for; -1 when closed.
  int descriptor_ = -1;
  // Which file the last successful Open found; kept while the file is closed between reads.
  bool identified_ = false;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  // The offset, and a size the file was seen to have, as far as known (-1: ask the system), so
  // that Tell and BytesAhead need no system call for every chunk (system calls cost more than
  // the chunk's own sending on some machines). Every call that moves the offset keeps them; the
  // Windows realisation asks the system each time.
  int64_t offset_ = -1;
  int64_t seen_size_ = -1;
};

#endif  // KVSPL_PLATFORM_SPOOL_FILE_H_
