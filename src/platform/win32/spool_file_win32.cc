#include "platform/spool_file.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <climits>

#include "platform/win32/file_win32.h"

using kvspl::win32::Follow;
using kvspl::win32::UniqueFileHandle;

namespace {

// Opens the plain file at `path`, never through a reparse point, as a C run-time descriptor
// (-1 on failure), and gives its identity.
int OpenDescriptor(const CKString& path, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  UniqueFileHandle file = kvspl::win32::OpenRegularFile(
      path, Follow::kNothing, &info, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!file.valid()) return -1;
  // The descriptor takes the handle over: _close closes it.
  const int descriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (descriptor < 0) return -1;
  file.release();
  *identity = kvspl::win32::IdentityOf(info);
  return descriptor;
}

}  // namespace

SpoolFile::Kind SpoolFile::Examine(const CKString& path) {
  // GetFileAttributesW describes a reparse point itself, never what it leads to.
  const DWORD attributes = GetFileAttributesW(kvspl::win32::Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::kMissing;
  constexpr DWORD kNotPlain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (attributes & kNotPlain) ? Kind::kOther : Kind::kRegularFile;
}

bool SpoolFile::Open(const CKString& path) {
  Close();
  identified_ = false;
  FileIdentity identity;
  descriptor_ = OpenDescriptor(path, &identity);
  if (descriptor_ < 0) return false;
  identified_ = true;
  device_ = identity.volume;
  inode_ = identity.index;
  return true;
}

bool SpoolFile::Reopen(const CKString& path) {
  Close();
  if (!identified_) return false;
  FileIdentity identity;
  const int descriptor = OpenDescriptor(path, &identity);
  if (descriptor < 0) return false;
  if (identity.volume != device_ || identity.index != inode_) {
    _close(descriptor);
    return false;
  }
  descriptor_ = descriptor;
  return true;
}

int64_t SpoolFile::SizeIfSameFile(const CKString& path) const {
  if (!identified_) return -1;
  const auto info = kvspl::win32::QueryFile(path, Follow::kNothing);
  if (!info) return -1;
  const FileIdentity identity = kvspl::win32::IdentityOf(*info);
  if (identity.volume != device_ || identity.index != inode_) return -1;
  return kvspl::win32::SizeOf(*info);
}

int64_t SpoolFile::Read(void* buffer, size_t size) {
  if (descriptor_ < 0) return -1;
  // _read counts in unsigned ints and answers in ints.
  const unsigned count = static_cast<unsigned>(std::min<size_t>(size, INT_MAX));
  // The run-time remembers reaching the end and then answers 0 without asking the system, but
  // the driver may have written more since; a seek to where we are forgets that end.
  if (_lseeki64(descriptor_, 0, SEEK_CUR) < 0) return -1;
  return _read(descriptor_, buffer, count);
}

int64_t SpoolFile::BytesAhead(size_t limit) {
  if (descriptor_ < 0) return -1;
  const int64_t size = _filelengthi64(descriptor_);
  const int64_t offset = _lseeki64(descriptor_, 0, SEEK_CUR);
  if (size < 0 || offset < 0) return -1;
  const int64_t ahead = std::max<int64_t>(size - offset, 0);
  return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(ahead), limit));
}

int64_t SpoolFile::Tell() const {
  if (descriptor_ < 0) return -1;
  return _lseeki64(descriptor_, 0, SEEK_CUR);
}

bool SpoolFile::Seek(int64_t offset) {
  if (descriptor_ < 0 || offset < 0) return false;
  return _lseeki64(descriptor_, offset, SEEK_SET) == offset;
}

void SpoolFile::Close() {
  if (descriptor_ < 0) return;
  _close(descriptor_);
  descriptor_ = -1;
}
