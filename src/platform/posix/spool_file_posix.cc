#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/regular_file.h"
#include "platform/spool_file.h"

SpoolFile::Kind SpoolFile::Examine(const CKString& path) {
  struct stat st {};
  if (lstat(path.ToFileName().c_str(), &st) != 0) return Kind::kMissing;
  return S_ISREG(st.st_mode) ? Kind::kRegularFile : Kind::kOther;
}

bool SpoolFile::Open(const CKString& path) {
  Close();
  identified_ = false;
  struct stat st {};
  kvspl::posix::UniqueFd fd = kvspl::posix::OpenRegularFile(path.ToFileName(), &st);
  if (!fd.valid()) return false;
  descriptor_ = fd.release();
  offset_ = 0;
  identified_ = true;
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  // The follower reads front to back; tell the kernel so (the _O_SEQUENTIAL of the original).
  posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool SpoolFile::Reopen(const CKString& path) {
  Close();
  if (!identified_) return false;
  struct stat st {};
  kvspl::posix::UniqueFd fd = kvspl::posix::OpenRegularFile(path.ToFileName(), &st);
  if (!fd.valid() || static_cast<uint64_t>(st.st_dev) != device_ ||
      static_cast<uint64_t>(st.st_ino) != inode_) {
    return false;
  }
  descriptor_ = fd.release();
  offset_ = 0;
  posix_fadvise(descriptor_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

int64_t SpoolFile::SizeIfSameFile(const CKString& path) const {
  if (!identified_) return -1;
  struct stat st {};
  if (lstat(path.ToFileName().c_str(), &st) != 0) return -1;
  if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_) {
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

int64_t SpoolFile::Read(void* buffer, size_t size) {
  if (descriptor_ < 0) return -1;
  ssize_t count;
  do {
    count = read(descriptor_, buffer, size);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    offset_ = -1;
  } else if (offset_ >= 0) {
    offset_ += count;
  }
  return count;
}

int64_t SpoolFile::BytesAhead(size_t limit) {
  if (descriptor_ < 0) return -1;
  if (offset_ < 0) offset_ = lseek(descriptor_, 0, SEEK_CUR);
  if (offset_ < 0) return -1;
  // A size seen before still holds while it lies ahead: the file only grows while it is
  // written, and a file cut short shows when sending from it finds nothing (SentFrom).
  if (seen_size_ <= offset_) {
    struct stat st {};
    if (fstat(descriptor_, &st) != 0) return -1;
    seen_size_ = static_cast<int64_t>(st.st_size);
  }
  const int64_t ahead = std::max<int64_t>(seen_size_ - offset_, 0);
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(ahead), limit));
}

int64_t SpoolFile::Tell() const {
  if (descriptor_ < 0) return -1;
  return offset_ >= 0 ? offset_ : lseek(descriptor_, 0, SEEK_CUR);
}

bool SpoolFile::Seek(int64_t offset) {
  if (descriptor_ < 0 || offset < 0) return false;
  const bool moved = lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) == offset;
  offset_ = moved ? offset : -1;
  return moved;
}

void SpoolFile::Close() {
  if (descriptor_ < 0) return;
  // Linux releases the descriptor even when close reports EINTR; never retry it, the number
  // may already belong to another thread's file.
  close(descriptor_);
  descriptor_ = -1;
  offset_ = -1;
  seen_size_ = -1;
}
