/*
 * Creates a file that must be new and writes it through one descriptor. Append and WriteAt share
 * the loop in WriteAll; WriteAt goes through pwrite, which leaves the file position alone, so
 * earlier bytes can be rewritten between appends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/new_file.h"
#include "platform/posix/unique_fd.h"

namespace kvspl {
namespace {

bool WriteAll(int fd, const char* bytes, size_t count, off_t* offset) {
  // The kernel may take fewer bytes than asked: if 60 of 100 are written, the next round writes
  // the other 40.
  while (count > 0) {
    const ssize_t done = offset ? pwrite(fd, bytes, count, *offset) : write(fd, bytes, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += done;
    count -= static_cast<size_t>(done);
    if (offset) *offset += done;
  }
  return true;
}

class PosixNewFile final : public NewFile {
 public:
  explicit PosixNewFile(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(const void* bytes, size_t count) override {
    return fd_.valid() && WriteAll(fd_.get(), static_cast<const char*>(bytes), count, nullptr);
  }

  bool WriteAt(uint64_t offset, const void* bytes, size_t count) override {
    off_t at = static_cast<off_t>(offset);
    return fd_.valid() && WriteAll(fd_.get(), static_cast<const char*>(bytes), count, &at);
  }

  bool Close() override {
    if (!fd_.valid()) return true;
    // Released first, so the destructor does not close the number again; a close error reaches the
    // caller.
    return close(fd_.release()) == 0;
  }

 private:
  posix::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(const CKString& path, Existing existing) {
  const std::string name = path.ToFileName();
  // A file that was already missing is fine when replacing.
  if (existing == Existing::kReplace && unlink(name.c_str()) != 0 && errno != ENOENT) {
    return nullptr;
  }
  // O_EXCL never follows a link and never opens a file someone slipped in after the unlink.
  posix::UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  // The umask can only take bits away from 0600, never add any.
  if (!fd.valid()) return nullptr;
  return std::make_unique<PosixNewFile>(std::move(fd));
}

}  // namespace kvspl
