// The condition line of a job whose printer's status is read, and the job name it carries.

#include "kspooler/condition_log.h"

#include <string>

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kspooler/printer_status_watch.h"

namespace kvspl::test {
namespace {

TEST(ConditionLogTest, OneLineWithTheJobLogsQuoting) {
  ConditionLogEntry entry;
  entry.ticketName = "JOB7.TKT";
  entry.portType = kPortTypeRawTcp;
  entry.destination = "192.0.2.10";
  entry.printerName = "Office";
  entry.printerState = "media-empty,door-open";
  EXPECT_EQ(FormatConditionLine(entry),
            "kvsplTU: condition job=JOB7.TKT port=raw destination=192.0.2.10 printer=\"Office\" "
            "printer-state=\"media-empty,door-open\"");
  // The quotes and the newline in this name must come out escaped, or the quoted field would end
  // early and the entry would run onto a second line.
  entry.printerName = "2nd \"floor\"\n";
  // With no conditions the field is still written, as "none", not left empty.
  entry.printerState.clear();
  // Passing true appends form=1; the call above omits the argument and gets no such field.
  EXPECT_EQ(FormatConditionLine(entry, true),
            "kvsplTU: condition job=JOB7.TKT port=raw destination=192.0.2.10 "
            "printer=\"2nd \\\"floor\\\"\\n\" printer-state=\"none\" form=1");
}

TEST(ConditionLogTest, TheJobIsNamedByItsTicket) {
  // The folder is dropped at a slash or a backslash alike, and .PRN in either case becomes .TKT:
  // C:\spool\Job 8.prn gives Job 8.TKT, space kept.
  const struct {
    const char16_t* printFile;
    const char* ticket;
  } cases[] = {
      {u"/var/spool/kalvera/JOB7.PRN", "JOB7.TKT"},
      {u"C:\\spool\\Job 8.prn", "Job 8.TKT"},
      {u"relative.PRN", "relative.TKT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrinterStatusWatch::TicketNameOf(CKString(c.printFile)), c.ticket) << c.ticket;
  }
}

}  // namespace
}  // namespace kvspl::test
