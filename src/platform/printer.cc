/*
 * Ties a printer name to a job lookup: Printer holds a handle for a non-empty name, and PrintJob
 * asks once, on construction, and keeps the answer.
 */
#include "platform/printer.h"

Printer::Printer(const CKString& name, bool /*flag*/) : name_(name) {
  if (!name_.IsEmpty()) handle_ = std::make_unique<PrinterHandle>(name_);
}

const PrinterHandle* Printer::GetPrinterHandle(bool /*flag*/) const { return handle_.get(); }

PrintJob::PrintJob(const PrinterHandle* printer, uint32_t job_id, uint32_t /*level*/) {
  if (printer == nullptr) return;
  if (auto info = LookUp(printer->name(), job_id)) info_ = std::make_unique<JobInfo1>(*info);
}

const JobInfo1* PrintJob::GetJobInfoPtr() const { return info_.get(); }
