#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/spool_file.h"

bool SpoolFile::Open(const CKString& path) {
  Close();
  do {
    descriptor_ = open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) return false;
  // The follower reads front to back; tell the kernel so (the _O_SEQUENTIAL of the original).
  posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

int64_t SpoolFile::Read(void* buffer, size_t size) {
  if (descriptor_ < 0) return -1;
  ssize_t count;
  do {
    count = read(descriptor_, buffer, size);
  } while (count < 0 && errno == EINTR);
  return count;
}

int64_t SpoolFile::Tell() const {
  if (descriptor_ < 0) return -1;
  return lseek(descriptor_, 0, SEEK_CUR);
}

bool SpoolFile::Seek(int64_t offset) {
  if (descriptor_ < 0 || offset < 0) return false;
  return lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) == offset;
}

void SpoolFile::Close() {
  if (descriptor_ < 0) return;
  // Linux releases the descriptor even when close reports EINTR; never retry it, the number
  // may already belong to another thread's file.
  close(descriptor_);
  descriptor_ = -1;
}
