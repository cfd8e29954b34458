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

#ifndef KVSPL_PLATFORM_SPOOL_FILE_H_
#define KVSPL_PLATFORM_SPOOL_FILE_H_

#include <cstddef>
#include <cstdint>

#include "platform/ckstring.h"

class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile() { Close(); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Opens `path` read-only (closing whatever was open). False when it cannot be opened; the file
  // is closed then.
  bool Open(const CKString& path);
  bool IsOpen() const { return descriptor_ >= 0; }

  // Reads up to `size` bytes at the current offset: the count read, 0 at the end of what the
  // file holds now, negative on an error or when the file is not open.
  int64_t Read(void* buffer, size_t size);
  // The current offset, or -1 when the file is not open.
  int64_t Tell() const;
  // Moves to `offset` from the start; false when the file is not open or the move fails.
  bool Seek(int64_t offset);

  // Closes the file if it is open; closing a closed file does nothing.
  void Close();

 private:
  // A C run-time descriptor on every platform we build for; -1 when closed.
  int descriptor_ = -1;
};

#endif  // KVSPL_PLATFORM_SPOOL_FILE_H_
