// Printer and PrintJob on the Windows spooler: OpenPrinterW for every lookup and GetJobW at
// level 1. Each lookup opens a spooler handle of its own, so any number of job threads may ask at
// once; the handle is closed before the answer is returned.

#include "platform/win32/lean_windows.h"
// windows.h first: winspool.h needs its types.
#include <winspool.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/printer.h"

namespace {

class PrinterHandleCloser {
 public:
  explicit PrinterHandleCloser(HANDLE printer) : printer_(printer) {}
  ~PrinterHandleCloser() { ClosePrinter(printer_); }
  PrinterHandleCloser(const PrinterHandleCloser&) = delete;
  PrinterHandleCloser& operator=(const PrinterHandleCloser&) = delete;

 private:
  HANDLE printer_;
};

}  // namespace

std::optional<JobInfo1> PrintJob::LookUp(const CKString& printer_name, uint32_t job_id) {
  if (printer_name.IsEmpty() || job_id == 0) return std::nullopt;
  // OpenPrinterW takes a writable name; CKString holds UTF-16, which wchar_t is on Windows.
  std::u16string name = printer_name.str();
  HANDLE printer = nullptr;
  if (!OpenPrinterW(reinterpret_cast<wchar_t*>(name.data()), &printer, nullptr) ||
      printer == nullptr) {
    return std::nullopt;
  }
  const PrinterHandleCloser closer(printer);

  // Asked once for the size, then for the record; a job whose record grew in between (its
  // document name changed) is asked again.
  DWORD needed = 0;
  GetJobW(printer, job_id, 1, nullptr, 0, &needed);
  for (int attempt = 0; attempt < 3 && needed >= sizeof(JOB_INFO_1W); ++attempt) {
    std::vector<std::max_align_t> buffer(needed / sizeof(std::max_align_t) + 1);
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::max_align_t));
    if (GetJobW(printer, job_id, 1, reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) {
      const auto* record = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
      JobInfo1 info;
      info.JobId = record->JobId;
      info.Status = (record->Status & JOB_STATUS_PAUSED) != 0 ? kJobStatusPaused : 0;
      return info;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return std::nullopt;
}
