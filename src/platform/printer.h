// Printer and PrintJob: a printer of the spooler and one job in its queue.
//
// On Linux the spooler is CUPS (libcups; CUPS_SERVER as libcups reads it): a printer is a CUPS
// queue and a job id a CUPS job id. The agent asks one question of a job: is it paused? A CUPS
// job is paused while it is held (job-state pending-held).
//
// Printer's handle stands for the printer by name. It is null only when the name is empty; the
// queue itself is looked up when a job is asked for, so a printer's own settings (its language,
// its device settings, kept under HKEY_LOCAL_MACHINE\Software\Kalvera\Printers\<name>) are
// reachable through the handle even when no CUPS server runs.
//
// No CUPS server, no such queue, no such job (or the job belongs to another queue; queue names
// compare without letter case): GetJobInfoPtr gives null, quickly (a machine without CUPS costs a
// job a few milliseconds at most; a scheduler that does not accept within 0.5 s or answer within
// 2 s counts as none). The server is read afresh at every lookup, as libcups reads it
// (CUPS_SERVER, else client.conf). Every lookup uses a connection of its own, so any number of
// threads may look up jobs at once.

#ifndef KVSPL_PLATFORM_PRINTER_H_
#define KVSPL_PLATFORM_PRINTER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/ckstring.h"

// The spooler handle of a printer; opaque to callers.
class PrinterHandle {
 public:
  explicit PrinterHandle(const CKString& name) : name_(name) {}
  const CKString& name() const { return name_; }

 private:
  CKString name_;
};

class Printer {
 public:
  // The flag is the library's and has no effect here; the agent passes false.
  Printer(const CKString& name, bool flag);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  const CKString& GetName() const { return name_; }
  // Null when the printer cannot be opened. The flag is the library's; the agent passes false.
  const PrinterHandle* GetPrinterHandle(bool flag) const;

 private:
  CKString name_;
  std::unique_ptr<PrinterHandle> handle_;
};

// The part of the spooler's job record (level 1) the agent reads.
struct JobInfo1 {
  uint32_t JobId = 0;
  uint32_t Status = 0;  // kJobStatus* bits
};

inline constexpr uint32_t kJobStatusPaused = 0x1;

class PrintJob {
 public:
  // Looks the job up at once. A null printer gives no record.
  PrintJob(const PrinterHandle* printer, uint32_t job_id, uint32_t level);
  PrintJob(const PrintJob&) = delete;
  PrintJob& operator=(const PrintJob&) = delete;

  // The job's record, valid while this object lives; null when there is no such job.
  const JobInfo1* GetJobInfoPtr() const;

 private:
  // The spooler's own lookup, in posix/ and win32/: the record of job `job_id` of `printer`, or
  // none.
  static std::optional<JobInfo1> LookUp(const CKString& printer, uint32_t job_id);

  std::unique_ptr<JobInfo1> info_;
};

#endif  // KVSPL_PLATFORM_PRINTER_H_
