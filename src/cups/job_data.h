// JobData: CUPS's data for one job, streamed into the print file as it arrives.
//
// The data is the FILE argument, opened while the backend is still root (cupsd's files may be
// root's alone), else standard input, where CUPS's filters write while the job still arrives. It
// is read here with plain reads rather than through the platform's files: each read hands on
// what has arrived so far, so the printer receives while the job is still being made, and a read
// blocked on the pipe returns when cupsd cancels the job (job_cancel.h).

#ifndef KVSPL_CUPS_JOB_DATA_H_
#define KVSPL_CUPS_JOB_DATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/writable_file.h"

class JobData {
 public:
  // The file `path`, or standard input when there is none; null, with the reason in `error`,
  // when the file cannot be opened.
  static std::unique_ptr<JobData> Open(const std::optional<std::string>& path, std::string* error);
  ~JobData();
  JobData(const JobData&) = delete;
  JobData& operator=(const JobData&) = delete;

  // Appends `copies` copies of the data to `out` (only a file can be read again), adding to
  // `total` what it appended. False when the job was cancelled, or with the reason in `error`
  // when a read or a write failed.
  bool CopyTo(WritableFile& out, int copies, uint64_t& total, std::string* error);

 private:
  explicit JobData(int fd) : fd_(fd) {}
  int fd_;
};

#endif  // KVSPL_CUPS_JOB_DATA_H_
