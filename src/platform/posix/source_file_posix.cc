#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/source_file.h"

namespace kvspl {
namespace {

// A lease break sends SIGIO to the lease holder, and SIGIO ends a process by default. Our probe
// holds its lease for microseconds, but a driver opening the file in that window must not kill
// the agent.
void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  });
}

bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// True when /proc/<pid>/fdinfo/<fd> says the descriptor was opened for writing.
bool FdInfoSaysWritable(int fdinfo_dir, const char* fd_name) {
  posix::UniqueFd info(openat(fdinfo_dir, fd_name, O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return false;
  char text[512];
  const ssize_t got = read(info.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) != O_RDONLY;
}

// Fallback where leases are unavailable: a descriptor of any process we can see that names the
// same inode and was opened for writing.
bool IsOpenForWritingAnywhere(const struct stat& target) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* process = readdir(proc);
    if (process == nullptr) break;
    if (!IsDigits(process->d_name)) continue;
    const std::string base = std::string("/proc/") + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to see
    posix::UniqueFd fdinfo(open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (fdinfo.valid() && !found) {
      const dirent* entry = readdir(fds);
      if (entry == nullptr) break;
      if (!IsDigits(entry->d_name)) continue;
      struct stat st {};
      if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        found = FdInfoSaysWritable(fdinfo.get(), entry->d_name);
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// Whether anyone holds the file open for writing. `fd` is our own read-only descriptor on it.
bool IsBeingWritten(int fd) {
  IgnoreLeaseBreakSignal();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN || errno == EBUSY) return true;
  // EACCES (not the owner), EINVAL (leases off or not supported here): look the slow way. Our
  // own descriptor is read-only and so does not count.
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return IsOpenForWritingAnywhere(st);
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
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
      const ssize_t got = read(fd_.get(), out + done, count - done);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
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
  // O_NONBLOCK: a FIFO carrying the name must not block the open; it is refused below.
  posix::UniqueFd fd(open(path.ToUtf8().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (IsBeingWritten(fd.get())) {
    *error = OpenError::kBeingWritten;
    return nullptr;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Read once from start to end: tell the kernel so it reads ahead generously.
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  *error = OpenError::kNone;
  return std::make_unique<PosixSourceFile>(std::move(fd), st);
}

void SourceFile::WaitUntilNotBeingWritten(const CKString& path) {
  const std::string name = path.ToUtf8();
  for (;;) {
    {
      posix::UniqueFd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      struct stat st {};
      if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      if (!IsBeingWritten(fd.get())) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kvspl
