#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/posix/unique_fd.h"
#include "platform/writable_file.h"

namespace kvspl::posix {
namespace {

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(const void* bytes, size_t count) override {
    if (!fd_.valid()) return false;
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
      const size_t chunk = std::min<size_t>(count, std::numeric_limits<ssize_t>::max());
      const ssize_t n = ::write(fd_.get(), next, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      next += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Close() override {
    if (!fd_.valid()) return true;
    // close() reports late write errors (a full disk on some file systems); the descriptor is
    // gone afterwards whatever it answers, so it is never closed twice.
    return ::close(fd_.release()) == 0;
  }

 private:
  UniqueFd fd_;
};

}  // namespace
}  // namespace kvspl::posix

std::unique_ptr<WritableFile> WritableFile::Create(const CKString& path) {
  kvspl::posix::UniqueFd fd(
      ::open(path.ToFileName().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd.valid()) return nullptr;
  return std::make_unique<kvspl::posix::PosixWritableFile>(std::move(fd));
}
