#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/open_descriptors.h"
#include "platform/posix/regular_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/source_file.h"

namespace kvspl {
namespace {

// Whether anyone holds the file open for writing. `fd` is our own read-only descriptor on it.
bool HeldForWriting(int fd) {
  posix::IgnoreLeaseBreakSignal();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN || errno == EBUSY) return true;
  // EACCES (not the owner), EINVAL (leases off or not supported here): look the slow way. Our
  // own descriptor is read-only and so does not count.
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return posix::IsOpenAnywhere(st, posix::OpenFor::kWriting);
}

class PosixSourceFile final : public SourceFile {
 public:
  PosixSourceFile(posix::UniqueFd fd, const struct stat& st) : fd_(std::move(fd)), stat_(st) {}

  uint64_t Size() const override { return static_cast<uint64_t>(stat_.st_size); }

  LocalDateTime ModificationTime() const override {
    LocalDateTime result;
    struct tm local {};
    const time_t seconds = stat_.st_mtim.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) return result;
    result.year = local.tm_year + 1900;
    result.month = local.tm_mon + 1;
    result.day = local.tm_mday;
    result.hour = local.tm_hour;
    result.minute = local.tm_min;
    result.second = local.tm_sec;
    return result;
  }

  int64_t Read(void* buffer, size_t count) override {
    return posix::ReadFully(fd_.get(), buffer, count);
  }

 private:
  posix::UniqueFd fd_;
  struct stat stat_;
};

}  // namespace

std::unique_ptr<SourceFile> SourceFile::Open(const CKString& path, OpenError* error) {
  OpenError ignored;
  if (error == nullptr) error = &ignored;
  *error = OpenError::kCannotOpen;
  struct stat st {};
  posix::UniqueFd fd = posix::OpenRegularFile(path.ToFileName(), &st);
  if (!fd.valid()) return nullptr;
  if (HeldForWriting(fd.get())) {
    *error = OpenError::kBeingWritten;
    return nullptr;
  }
  // Read once from start to end: tell the kernel so it reads ahead generously.
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  *error = OpenError::kNone;
  return std::make_unique<PosixSourceFile>(std::move(fd), st);
}

bool SourceFile::IsBeingWritten(const CKString& path) {
  const posix::UniqueFd fd = posix::OpenRegularFile(path.ToFileName());
  return fd.valid() && HeldForWriting(fd.get());
}

}  // namespace kvspl
