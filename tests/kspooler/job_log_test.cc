/*
 * Pins the job log's text character for character: FormatJobLogLine turns a JobLogEntry into one
 * line of key=value fields. The tests of that line start from Delivered(), a complete entry, and
 * change just the fields they are about, so a mismatch points at those fields. PortName and
 * JobLogValue, which name ports and quote values, are also called directly with edge values.
 * IsJobLogged stands apart: it sees only a level and an ending and decides whether that ending is
 * logged.
 */
#include "kspooler/job_log.h"

#include <string>

#include <gtest/gtest.h>

namespace {

JobLogEntry Delivered() {
  JobLogEntry entry;
  entry.ticketName = "JOB7.TKT";
  entry.ending = JobEnding::kDelivered;
  entry.portType = 1;
  entry.destination = "192.0.2.10";
  entry.printerName = "Office";
  entry.jobId = 42;
  entry.bytes = 16384;
  // The third decimal makes rounding visible: 1.027 must be written as 1.03, where cutting it off
  // would give 1.02.
  entry.seconds = 1.027;
  return entry;
}

TEST(JobLogTest, LinesOfADeliveredAndAFailedJob) {
  EXPECT_EQ(FormatJobLogLine(Delivered()),
            "kvsplTU: job JOB7.TKT ending=delivered port=raw destination=192.0.2.10 "
            "printer=\"Office\" job=42 bytes=16384 seconds=1.03");

  JobLogEntry failed = Delivered();
  failed.ticketName = "JOB8.TKT";
  failed.ending = JobEnding::kFailed;
  failed.destination = "127.0.0.1";
  failed.jobId = 43;
  failed.bytes = 0;
  failed.seconds = 0.006;
  failed.cause = "connect refused";
  EXPECT_EQ(FormatJobLogLine(failed),
            "kvsplTU: job JOB8.TKT ending=failed port=raw destination=127.0.0.1 "
            "printer=\"Office\" job=43 bytes=0 seconds=0.01 cause=\"connect refused\"");

  // A job an earlier agent had begun to deliver says so at the end of its line.
  JobLogEntry again = Delivered();
  again.restarted = true;
  EXPECT_EQ(FormatJobLogLine(again),
            "kvsplTU: job JOB7.TKT ending=delivered port=raw destination=192.0.2.10 "
            "printer=\"Office\" job=42 bytes=16384 seconds=1.03 restarted=1");
  failed.restarted = true;
  EXPECT_TRUE(FormatJobLogLine(failed).ends_with(" cause=\"connect refused\" restarted=1"));
  // One an earlier agent had delivered all the data of, ended at start.
  JobLogEntry recovered = Delivered();
  recovered.recovered = true;
  // Matching from seconds onwards also proves that a delivered job gets no empty cause between the
  // two fields.
  EXPECT_TRUE(FormatJobLogLine(recovered).ends_with(" seconds=1.03 recovered=1"));
}

// What the printer told about the job comes after the cause and before the restart marks.
TEST(JobLogTest, ThePrintersWordFollowsTheCause) {
  JobLogEntry entry = Delivered();
  entry.pages = 3;
  entry.confirmed = true;
  entry.printerState = "media-empty,door-open";
  entry.restarted = true;
  EXPECT_TRUE(FormatJobLogLine(entry).ends_with(
      " seconds=1.03 pages=3 confirmed=1 printer-state=\"media-empty,door-open\" restarted=1"));
  // An unset page count and an empty printer state leave their fields out. The confirmed field has
  // three states: unset writes nothing, as in the first test's lines, while false is written as
  // confirmed=0.
  entry.pages.reset();
  entry.confirmed = false;
  entry.printerState.clear();
  entry.restarted = false;
  EXPECT_TRUE(FormatJobLogLine(entry).ends_with(" seconds=1.03 confirmed=0"));
}

TEST(JobLogTest, EveryEndingButDeliveredNamesItsCauseEvenWhenEmpty) {
  struct Case {
    JobEnding ending;
    const char* name;
  };
  for (const Case& c :
       {Case{JobEnding::kFailed, "failed"}, Case{JobEnding::kNoTransport, "no-transport"},
        Case{JobEnding::kMessageShown, "message-shown"}, Case{JobEnding::kWithdrawn, "withdrawn"},
        Case{JobEnding::kBoundReached, "bound-reached"},
        Case{JobEnding::kAbandoned, "abandoned"}}) {
    SCOPED_TRACE(c.name);
    JobLogEntry entry = Delivered();
    entry.ending = c.ending;
    const std::string line = FormatJobLogLine(entry);
    // The space after the name makes the whole name match, not just the start of a longer one.
    EXPECT_NE(line.find(std::string(" ending=") + c.name + " "), std::string::npos) << line;
    // No cause was set on this entry, yet the key must appear with an empty quoted value.
    EXPECT_TRUE(line.ends_with(" cause=\"\"")) << line;
  }
}

TEST(JobLogTest, PortsAreNamedOrNumbered) {
  struct Case {
    uint32_t type;
    const char* name;
  };
  // Types 1, 4 and 6 have names; the others here come out as decimal digits. The largest uint32_t
  // guards the unsigned conversion, since going through a signed 32-bit int would give -1.
  for (const Case& c : {Case{1, "raw"}, Case{4, "usb"}, Case{6, "cloud"}, Case{0, "0"},
                        Case{2, "2"}, Case{4294967295u, "4294967295"}}) {
    EXPECT_EQ(PortName(c.type), c.name) << c.type;
  }
}

TEST(JobLogTest, ValuesAreQuotedAndEscapedSoAJobIsOneLine) {
  struct Case {
    // A std::string rather than a C string, because one value holds a NUL byte and must keep what
    // follows it.
    std::string value;
    std::string written;
  };
  // Plain values stay bare; an empty one, or one with a space, quote, backslash, equals sign or
  // control byte, is quoted. The NUL case passes its length, 12, so that the bytes after the NUL
  // count, and its literal is split because \x07 would otherwise take the "de" of "del" as further
  // hex digits.
  for (const Case& c : {
           Case{"192.0.2.10", "192.0.2.10"}, Case{"USB001", "USB001"}, Case{"", "\"\""},
           Case{"Front Desk", "\"Front Desk\""}, Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"C:\\spool", "\"C:\\\\spool\""}, Case{"a=b", "\"a=b\""},
           Case{"two\nlines\r\tand", "\"two\\nlines\\r\\tand\""},
           Case{std::string("nul\0bel\x07"
                            "del\x7f",
                            12),
                "\"nul\\x00bel\\x07del\\x7f\""},
           Case{"Drucker \xc3\x9c", "\"Drucker \xc3\x9c\""},  // UTF-8 stays as it is
       }) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(JobLogValue(c.value), c.written);
  }

  JobLogEntry hostile = Delivered();
  hostile.ticketName = "odd name.TKT";
  hostile.ending = JobEnding::kFailed;
  hostile.destination = "printer\n.example";
  // The name holds a line break followed by text shaped like a log line. Escaped inside the
  // quotes, it remains part of the printer field, and the log still shows one failed job.
  hostile.printerName = "Office \"2\"\r\nkvsplTU: job FAKE.TKT ending=delivered";
  hostile.cause = "line\nbreak";
  const std::string line = FormatJobLogLine(hostile);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  EXPECT_EQ(line,
            "kvsplTU: job \"odd name.TKT\" ending=failed port=raw "
            "destination=\"printer\\n.example\" "
            "printer=\"Office \\\"2\\\"\\r\\nkvsplTU: job FAKE.TKT ending=delivered\" job=42 "
            "bytes=16384 seconds=1.03 cause=\"line\\nbreak\"");
}

TEST(JobLogTest, SecondsHaveTwoDecimals) {
  struct Case {
    double seconds;
    const char* written;
  };
  // 0.005001 lies just above the rounding step and gives 0.01, while 0.004 falls to 0.00. Times
  // beyond a minute or an hour stay plain seconds, and a negative time is written as 0.00.
  for (const Case& c : {Case{0, "0.00"}, Case{0.004, "0.00"}, Case{0.005001, "0.01"},
                        Case{59.999, "60.00"}, Case{3725.5, "3725.50"}, Case{-1, "0.00"}}) {
    JobLogEntry entry = Delivered();
    entry.seconds = c.seconds;
    EXPECT_TRUE(FormatJobLogLine(entry).ends_with(std::string(" seconds=") + c.written))
        << c.seconds;
  }
}

TEST(JobLogTest, TheLevelChoosesWhichEndingsAreLogged) {
  for (const JobEnding ending :
       {JobEnding::kDelivered, JobEnding::kFailed, JobEnding::kNoTransport,
        JobEnding::kMessageShown, JobEnding::kWithdrawn, JobEnding::kBoundReached}) {
    SCOPED_TRACE(JobEndingName(ending));
    const bool undelivered = ending != JobEnding::kDelivered;
    // Levels of 0 and below log nothing, 1 logs the endings other than delivered, and from 2 on
    // delivered jobs are logged too.
    EXPECT_FALSE(IsJobLogged(-1, ending));
    EXPECT_FALSE(IsJobLogged(0, ending));
    EXPECT_EQ(IsJobLogged(1, ending), undelivered);
    EXPECT_TRUE(IsJobLogged(2, ending));
    EXPECT_TRUE(IsJobLogged(7, ending));
  }
}

}  // namespace
