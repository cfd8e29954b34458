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

  EXPECT_FALSE(outcome->pages);
  EXPECT_FALSE(outcome->confirmed);

  EXPECT_EQ(FindJobOutcome(log, "CUPS7-1.TKT")->ending, "delivered");
  // The printer's word, where the agent had it.
  mine.pages = 12;
  mine.confirmed = false;
  mine.printerState = "media-jam";
  const auto told = FindJobOutcome(FormatJobLogLine(mine) + "\n", "CUPS8-2.TKT");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->pages, 12u);
  EXPECT_EQ(told->confirmed, false);
  EXPECT_EQ(told->printerState, "media-jam");
  // A prefix of another ticket's name is not that ticket.
  EXPECT_FALSE(FindJobOutcome(log, "CUPS8-2"));
  // A line still being written (no line break yet) is not read.
  EXPECT_FALSE(FindJobOutcome(FormatJobLogLine(mine), "CUPS8-2.TKT"));
}

// The declared form: the lines the agent writes for the backend (KVSPL_JOB_LOG_FORM set) end with
// "form=1"; an unmarked line has the same fields; a form this backend was not written for is
// refused with one line that says so, never read as if it were form 1.
TEST(JobOutcomeTest, ReadsTheDeclaredFormAndRefusesAnUnknownOne) {
  JobLogEntry failed;
  failed.ticketName = "CUPS8-2.TKT";
  failed.ending = JobEnding::kFailed;
  failed.bytes = 7;
  failed.cause = "cause with form=2 inside";
  failed.restarted = true;
  JobLogEntry delivered;
  delivered.ticketName = "J.TKT";
  delivered.ending = JobEnding::kDelivered;
  delivered.bytes = 16384;
  const std::string marked = FormatJobLogLine(failed, true);
  ASSERT_TRUE(marked.ends_with(" restarted=1 form=1")) << marked;

  struct Case {
    std::string line;
    const char* ending;  // null: refused
    uint64_t bytes;
    std::string cause;
  };
  const Case cases[] = {
      {marked, "failed", 7, failed.cause},
      {FormatJobLogLine(failed), "failed", 7, failed.cause},
      {FormatJobLogLine(delivered, true), "delivered", 16384, ""},
      // A later form, with fields of its own, and forms that are no version at all.
      {"kvsplTU: job J.TKT ending=delivered bytes=5 outcome=ok form=2", nullptr, 0, ""},
      {"kvsplTU: job J.TKT ending=delivered bytes=5 form=\"\"", nullptr, 0, ""},
      {"kvsplTU: job J.TKT ending=delivered bytes=5 form=1.0", nullptr, 0, ""},
      {"kvsplTU: cannot watch x", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    const auto outcome = ReadJobLogLine(c.line, &error);
    if (!c.ending) {
      EXPECT_FALSE(outcome);
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.find('\n'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(outcome) << error;
    EXPECT_EQ(outcome->ending, c.ending);
    EXPECT_EQ(outcome->bytes, c.bytes);
    EXPECT_EQ(outcome->cause, c.cause);
  }

  // In the log, the ticket's line of an unknown form is reported, not taken for "no line yet".
  const std::string log = "kvsplTU: job J.TKT ending=delivered bytes=5 form=2\n";
  std::string error;
  EXPECT_FALSE(FindJobOutcome(log, "J.TKT", &error));
  EXPECT_NE(error.find("form 2"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(FindJobOutcome(log, "K.TKT", &error));
  EXPECT_TRUE(error.empty()) << error;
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
      // Cancelled at the printer's panel: never printed again.
      {"failed", "cancelled at the printer (USER_CANCELED)", CUPS_BACKEND_CANCEL},
      {"failed", "a cause that says cancelled at the printer (X) later", CUPS_BACKEND_FAILED},
  };
  for (const Case& c : cases) {
    JobOutcome outcome;
    outcome.ending = c.ending;
    outcome.cause = c.cause;
    EXPECT_EQ(BackendStatusFor(outcome), c.status) << c.ending << " " << c.cause;
  }
}

}  // namespace
