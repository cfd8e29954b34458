/*
 * Streams a job's bytes from one descriptor into the print file and counts them in the caller's
 * total. Open picks the descriptor, and CopyTo drains it once per copy, looking at JobCancelled
 * before each read.
 */
#include "cups/job_data.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "cups/job_cancel.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

std::unique_ptr<JobData> JobData::Open(const std::optional<std::string>& path, std::string* error) {
  if (!path) return std::unique_ptr<JobData>(new JobData(STDIN_FILENO));
  const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("Cannot open the job data: ") + strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<JobData>(new JobData(fd));
}

JobData::~JobData() {
  // Standard input belongs to the process, so only a descriptor that Open itself opened is closed.
  if (fd_ != STDIN_FILENO) close(fd_);
}

bool JobData::CopyTo(WritableFile& out, int copies, uint64_t& total, std::string* error) {
  std::vector<char> buffer(kCopyChunk);
  for (int copy = 0; copy < copies; ++copy) {
    // The first copy starts where the descriptor stands; each later one rewinds, which a pipe
    // refuses.
    if (copy > 0 && lseek(fd_, 0, SEEK_SET) != 0) {
      *error = std::string("cannot read the job data again: ") + strerror(errno);
      return false;
    }
    for (;;) {
      if (JobCancelled()) return false;
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      // A signal during a blocked read lands here, and the loop goes back to the cancel check.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = std::string("cannot read the job data: ") + strerror(errno);
        return false;
      }
      if (n == 0) break;
      if (!out.Append(buffer.data(), static_cast<size_t>(n))) {
        *error = "cannot write the print file";
        return false;
      }
      total += static_cast<uint64_t>(n);
    }
  }
  return true;
}
