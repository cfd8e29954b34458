#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/posix/unique_fd.h"

namespace kvspl::posix {
namespace {

std::string Reason(const char* step) { return std::string(step) + ": " + strerror(errno); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t done = write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(done));
  }
  return true;
}

// The directory part of `name`, for the flush that makes a rename durable.
std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// Flushes the directory that holds `name`: what makes a new, renamed or removed name durable.
bool FlushDirectoryOf(const std::string& name) {
  UniqueFd directory(open(DirectoryOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory.valid() && fsync(directory.get()) == 0;
}

class PosixDurableFile final : public DurableFile {
 public:
  explicit PosixDurableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(std::string_view bytes, std::string* error) override {
    if (failed_) {
      *error = "an earlier write or flush of the file failed";
      return false;
    }
    if (!WriteAll(fd_.get(), bytes)) {
      *error = Reason("write");
      failed_ = true;
      return false;
    }
    // The data and the size that makes it readable; the times need not be on the disk.
    if (fdatasync(fd_.get()) != 0) {
      *error = Reason("fdatasync");
      failed_ = true;
      return false;
    }
    return true;
  }

  bool Discard() override {
    return ftruncate(fd_.get(), 0) == 0 && lseek(fd_.get(), 0, SEEK_SET) == 0 &&
           fsync(fd_.get()) == 0;
  }

 private:
  UniqueFd fd_;
  bool failed_ = false;
};

}  // namespace
}  // namespace kvspl::posix

DurableFile::ReadResult DurableFile::Read(const CKString& path, size_t limit, std::string* contents,
                                          std::string* error) {
  contents->clear();
  // O_NONBLOCK: a FIFO put under the name must not hold the agent at its start.
  kvspl::posix::UniqueFd fd(
      open(path.ToFileName().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *error = errno == ELOOP ? "a symbolic link" : kvspl::posix::Reason("open");
    return ReadResult::kUnreadable;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    *error = kvspl::posix::Reason("fstat");
    return ReadResult::kUnreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return ReadResult::kUnreadable;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) return ReadResult::kTooLarge;
  char chunk[8192];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = kvspl::posix::Reason("read");
      contents->clear();
      return ReadResult::kUnreadable;
    }
    if (got == 0) break;
    contents->append(chunk, static_cast<size_t>(got));
    if (contents->size() > limit) {  // it grew while being read
      contents->clear();
      return ReadResult::kTooLarge;
    }
  }
  return ReadResult::kRead;
}

std::unique_ptr<DurableFile> DurableFile::Replace(const CKString& path, std::string_view contents,
                                                  std::string* error) {
  const std::string name = path.ToFileName();
  const std::string temporary = name + ".new";
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    *error = kvspl::posix::Reason("unlink");
    return nullptr;
  }
  // O_EXCL never follows a link and never opens a file someone slipped in after the unlink.
  kvspl::posix::UniqueFd fd(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) {
    *error = kvspl::posix::Reason("create");
    return nullptr;
  }
  const auto fail = [&](const char* step) -> std::unique_ptr<DurableFile> {
    *error = kvspl::posix::Reason(step);
    unlink(temporary.c_str());
    return nullptr;
  };
  if (!kvspl::posix::WriteAll(fd.get(), contents)) return fail("write");
  if (fsync(fd.get()) != 0) return fail("fsync");
  if (rename(temporary.c_str(), name.c_str()) != 0) return fail("rename");
  // The new name is durable once the directory is: without this a power cut may bring the old
  // file back.
  if (!kvspl::posix::FlushDirectoryOf(name)) {
    *error = kvspl::posix::Reason("fsync of the directory");
    // Either file may have the name after a power cut: the new one must not pass for a durable
    // account then.
    if (ftruncate(fd.get(), 0) == 0) fsync(fd.get());
    return nullptr;
  }
  return std::make_unique<kvspl::posix::PosixDurableFile>(std::move(fd));
}

bool DurableFile::Remove(const CKString& path, std::string* error) {
  const std::string name = path.ToFileName();
  // Emptied first, and that flushed: if the directory cannot be flushed, a name that comes back
  // after a power cut leads to nothing. Whatever lies at the name is neither followed nor waited
  // for.
  bool emptied = true;
  {
    kvspl::posix::UniqueFd fd(
        open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      emptied = ftruncate(fd.get(), 0) == 0 && fsync(fd.get()) == 0;
      if (!emptied) *error = kvspl::posix::Reason("emptying");
    } else if (fd.valid() || errno != ENOENT) {
      emptied = false;
      *error = "not a regular file that can be emptied";
    }
  }
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    *error = kvspl::posix::Reason("unlink");
    return emptied;
  }
  if (!kvspl::posix::FlushDirectoryOf(name)) {
    if (!emptied) *error += ", " + kvspl::posix::Reason("fsync of the directory");
    return emptied;
  }
  return true;
}
