/*
 * Checks that a printer handle stands for a name and that a job lookup returns the spooler's
 * record, or null when there is none. Printer supplies the handle, and PrintJob takes it with a
 * job id and exposes the record through GetJobInfoPtr. The last test makes a real job through the
 * spooler API, then pauses and resumes it and looks it up after each step. It is skipped where no
 * printer is configured or the printer cannot be opened.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winspool.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/printer.h"

namespace kvspl::test {
namespace {

TEST(PrinterTest, HandleStandsForThePrinterByName) {
  const Printer none(u"", false);
  EXPECT_EQ(none.GetPrinterHandle(false), nullptr);
  // Nothing here installs this printer: a handle is given for any such name, and only the empty
  // name above yields null.
  const Printer named(u"Kalvera Test Printer", false);
  ASSERT_NE(named.GetPrinterHandle(false), nullptr);
  EXPECT_EQ(named.GetPrinterHandle(false)->name(), CKString(u"Kalvera Test Printer"));
}

TEST(PrinterTest, NoRecordForAnUnknownPrinterOrJob) {
  const Printer unknown(u"No Such Printer \u00e9", false);
  for (const uint32_t job : {0u, 1u, 4711u}) {
    const PrintJob lookup(unknown.GetPrinterHandle(false), job, 1);
    EXPECT_EQ(lookup.GetJobInfoPtr(), nullptr) << job;
  }
  // A null handle is valid input and leads to a null record, so the result of GetPrinterHandle can
  // be passed on unchecked.
  const PrintJob without_printer(nullptr, 1, 1);
  EXPECT_EQ(without_printer.GetJobInfoPtr(), nullptr);
}

// Pausing a job needs a printer of the spooler; the test uses the one named by
// KVSPL_TEST_PRINTER, so that it never prints on a machine that did not offer one. The job it
// makes holds no data and is deleted at the end.
TEST(PrinterTest, APausedJobShowsThePausedBit) {
  const char* configured = std::getenv("KVSPL_TEST_PRINTER");
  if (configured == nullptr || *configured == '\0') {
    GTEST_SKIP() << "needs a spooler printer named by KVSPL_TEST_PRINTER (Wine has none: "
                    "OpenPrinterW fails, so only the no-record path runs)";
  }
  const CKString printer_name = CKString::FromUtf8(configured);
  // A copy of its own, because OpenPrinterW takes a pointer to non-const text. The two arrays
  // below exist for the same reason.
  std::wstring name(reinterpret_cast<const wchar_t*>(printer_name.c_str()));
  HANDLE spooler = nullptr;
  if (!OpenPrinterW(name.data(), &spooler, nullptr)) {
    GTEST_SKIP() << "OpenPrinterW cannot open " << configured;
  }
  DOC_INFO_1W doc{};
  wchar_t doc_name[] = L"kvspl paused-bit test";
  wchar_t raw[] = L"RAW";
  doc.pDocName = doc_name;
  doc.pDatatype = raw;
  // Level 1 says that the structure is a DOC_INFO_1W. The return value is the job id, with 0 for
  // failure.
  const DWORD job = StartDocPrinterW(spooler, 1, reinterpret_cast<BYTE*>(&doc));
  ASSERT_NE(job, 0u);
  // Level 0 with no job data sends just the command and leaves the job's other settings alone.
  ASSERT_TRUE(SetJobW(spooler, job, 0, nullptr, JOB_CONTROL_PAUSE));

  const Printer printer(printer_name, false);
  {
    const PrintJob lookup(printer.GetPrinterHandle(false), job, 1);
    ASSERT_NE(lookup.GetJobInfoPtr(), nullptr);
    EXPECT_EQ(lookup.GetJobInfoPtr()->JobId, job);
    // Status is a set of bits and others may be on at the same time, so only the paused bit is
    // compared.
    EXPECT_EQ(lookup.GetJobInfoPtr()->Status & kJobStatusPaused, kJobStatusPaused);
  }
  ASSERT_TRUE(SetJobW(spooler, job, 0, nullptr, JOB_CONTROL_RESUME));
  {
    // A new lookup after the resume, so that the check does not rest on the record fetched while
    // the job was paused.
    const PrintJob lookup(printer.GetPrinterHandle(false), job, 1);
    ASSERT_NE(lookup.GetJobInfoPtr(), nullptr);
    EXPECT_EQ(lookup.GetJobInfoPtr()->Status & kJobStatusPaused, 0u);
  }
  // Deleted before the document is ended, so that no finished job is left in the queue to print.
  SetJobW(spooler, job, 0, nullptr, JOB_CONTROL_DELETE);
  EndDocPrinter(spooler);
  ClosePrinter(spooler);
}

}  // namespace
}  // namespace kvspl::test
