#include "cups/job_outcome.h"

#include <cups/backend.h>
#include <gtest/gtest.h>

#include "kspooler/job_log.h"

namespace {

TEST(JobOutcomeTest, FindsTheLineOfItsTicketAndReadsItsFields) {
  JobLogEntry other;
  other.ticketName = "CUPS7-1.TKT";
  other.ending = JobEnding::kDelivered;
  JobLogEntry mine;
  mine.ticketName = "CUPS8-2.TKT";
  mine.ending = JobEnding::kFailed;
  mine.portType = 1;
  mine.printerName = "Office \"2\"";
  mine.bytes = 123;
  mine.cause = "reset by printer after 123 bytes \\ \"x\"";
  mine.restarted = true;  // a field after the cause
  const std::string log =
      "kvsplTU: cannot watch x\n" + FormatJobLogLine(other) + "\n" + FormatJobLogLine(mine) + "\n";

  const auto outcome = FindJobOutcome(log, "CUPS8-2.TKT");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->ending, "failed");
  EXPECT_EQ(outcome->bytes, 123u);
  EXPECT_EQ(outcome->cause, mine.cause);

  EXPECT_EQ(FindJobOutcome(log, "CUPS7-1.TKT")->ending, "delivered");
  // A prefix of another ticket's name is not that ticket.
  EXPECT_FALSE(FindJobOutcome(log, "CUPS8-2"));
  // A line still being written (no line break yet) is not read.
  EXPECT_FALSE(FindJobOutcome(FormatJobLogLine(mine), "CUPS8-2.TKT"));
}

TEST(JobOutcomeTest, MapsEndingsToBackendStatus) {
  struct Case {
    const char* ending;
    const char* cause;
    int status;
  };
  const Case cases[] = {
      {"delivered", "", CUPS_BACKEND_OK},
      {"failed", "connect refused", CUPS_BACKEND_RETRY},
      {"failed", "connect timed out", CUPS_BACKEND_RETRY},
      {"failed", "host unreachable", CUPS_BACKEND_RETRY},
      {"failed", "reset by printer after 10 bytes", CUPS_BACKEND_FAILED},
      {"failed", "name not resolved", CUPS_BACKEND_FAILED},
      {"no-transport", "", CUPS_BACKEND_FAILED},
      {"bound-reached", "print file did not appear within 1 s", CUPS_BACKEND_FAILED},
      {"abandoned", "removed by the cleanup at shutdown, never served", CUPS_BACKEND_RETRY_CURRENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackendStatusFor({c.ending, 0, c.cause}), c.status) << c.ending << " " << c.cause;
  }
}

}  // namespace
