#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/posix/regular_file.h"
#include "platform/posix/unique_fd.h"
#include "platform/sequential_file.h"

namespace kvspl::posix {
namespace {

class PosixSequentialFile final : public SequentialFile {
 public:
  explicit PosixSequentialFile(UniqueFd fd) : fd_(std::move(fd)) {}

  int64_t Read(void* buffer, size_t count) override { return ReadFully(fd_.get(), buffer, count); }

  int64_t RemainingBytes() override {
    struct stat st {};
    if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t position = lseek(fd_.get(), 0, SEEK_CUR);
    if (position < 0) return -1;
    return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - position);
  }

 private:
  UniqueFd fd_;
};

}  // namespace
}  // namespace kvspl::posix

std::unique_ptr<SequentialFile> SequentialFile::Open(const CKString& path) {
  // O_NONBLOCK only so that opening a FIFO cannot wait for a writer; it is rejected below, and a
  // regular file reads the same either way.
  kvspl::posix::UniqueFd fd(
      ::open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<kvspl::posix::PosixSequentialFile>(std::move(fd));
}

std::unique_ptr<SequentialFile> SequentialFile::OpenAnyKind(const CKString& path) {
  kvspl::posix::UniqueFd fd(::open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return nullptr;
  return std::make_unique<kvspl::posix::PosixSequentialFile>(std::move(fd));
}

std::unique_ptr<SequentialFile> SequentialFile::StandardInput() {
  // A duplicate, so that destroying the object leaves the process's standard input open.
  kvspl::posix::UniqueFd fd(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return nullptr;
  return std::make_unique<kvspl::posix::PosixSequentialFile>(std::move(fd));
}
