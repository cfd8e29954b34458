/*
 * Parses ISO 8601 text into a UTC time and formats it in the current time zone. Parsed() and
 * Friendly() carry most tests: text goes in, and seconds since the epoch or formatted text come
 * out. The zone belongs to the process, so tests whose result depends on it set it with
 * ScopedTimeZone before they parse or format. Rejected input must leave the object unchanged,
 * which is why a test can go on using it after a failure.
 */
#include "kvutil/utc_time.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/scoped_time_zone.h"

namespace kvspl::test {
namespace {

// For text that must be accepted. EXPECT_TRUE reports a failure with the text but does not stop,
// so the caller then works on with a time that was not set.
UtcTime Parsed(const char16_t* text, bool assumeUtc = true) {
  UtcTime time;
  EXPECT_TRUE(time.SetWithIso8601String(CKString(text), assumeUtc)) << CKString(text).ToUtf8();
  return time;
}

std::u16string Friendly(const char16_t* text) {
  return Parsed(text).FormatTimeInCurrentTimeZone(kFriendlyTimeFormat).str();
}

// Month, day and hour have no leading zero, minutes and seconds keep theirs, and both midnight and
// noon are shown as 12.
TEST(UtcTimeTest, FriendlyTextInUtc) {
  ScopedTimeZone utc("UTC");
  struct Case {
    const char16_t* iso;
    const char16_t* friendly;
  } cases[] = {
      {u"2021-03-04T08:04:09Z", u"2021-3-4 8:04:09 AM"},
      {u"2021-03-04T13:05:00Z", u"2021-3-4 1:05:00 PM"},
      {u"2021-03-04T00:00:00Z", u"2021-3-4 12:00:00 AM"},
      {u"2021-03-04T12:00:00Z", u"2021-3-4 12:00:00 PM"},
      {u"2021-12-31T23:59:59Z", u"2021-12-31 11:59:59 PM"},
      {u"0999-01-01T00:00:00Z", u"999-1-1 12:00:00 AM"},
  };
  for (const Case& c : cases) EXPECT_EQ(Friendly(c.iso), c.friendly) << CKString(c.iso).ToUtf8();
}

TEST(UtcTimeTest, FriendlyTextInAnotherZone) {
  // New York's rules, written out so that no zone database is needed.
  ScopedTimeZone newYork("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(Friendly(u"2021-03-04T08:04:09Z"), u"2021-3-4 3:04:09 AM");
  EXPECT_EQ(Friendly(u"2021-03-04T02:30:00Z"), u"2021-3-3 9:30:00 PM");   // the day before
  EXPECT_EQ(Friendly(u"2021-07-04T16:00:00Z"), u"2021-7-4 12:00:00 PM");  // daylight saving

  // A text without zone is local time unless told to be UTC.
  EXPECT_EQ(Parsed(u"2021-03-04T08:04:09", false).GetSecondsSinceEpoch(), 1614845049 + 5 * 3600);
  // Read as local and shown as local, so the offset cancels out. This holds in July just if both
  // directions apply daylight saving.
  EXPECT_EQ(Parsed(u"2021-07-04T08:04:09", false).FormatTimeInCurrentTimeZone(u"%H:%M").str(),
            u"08:04");
  // 1614845049 is midnight UTC of that day, 1614816000, plus 8 * 3600 + 4 * 60 + 9 seconds.
  EXPECT_EQ(Parsed(u"2021-03-04T08:04:09", true).GetSecondsSinceEpoch(), 1614845049);
}

// An offset is subtracted to get UTC: 10:04:09+02:00 and 02:34:09-05:30 are both 08:04:09. Second
// 60 runs on into the next minute, so 08:04:60 equals 08:05:00. A fraction may follow a point or a
// comma, and one longer than nine digits still gives whole nanoseconds.
TEST(UtcTimeTest, AcceptedForms) {
  struct Case {
    const char16_t* iso;
    int64_t seconds;
    int32_t nanoseconds;
  } cases[] = {
      {u"2021-03-04T08:04:09Z", 1614845049, 0},
      {u"2021-03-04t08:04:09z", 1614845049, 0},
      {u"2021-03-04 08:04:09Z", 1614845049, 0},
      {u"20210304T080409Z", 1614845049, 0},
      {u"2021-03-04T08:04:09", 1614845049, 0},  // no zone, taken as UTC
      {u"2021-03-04T08:04Z", 1614845040, 0},
      {u"20210304T0804Z", 1614845040, 0},
      {u"2021-03-04", 1614816000, 0},
      {u"20210304", 1614816000, 0},
      {u"2021-03-04T08:04:09.5Z", 1614845049, 500000000},
      {u"2021-03-04T08:04:09,123Z", 1614845049, 123000000},
      {u"2021-03-04T08:04:09.1234567891234Z", 1614845049, 123456789},
      {u"2021-03-04T10:04:09+02:00", 1614845049, 0},
      {u"2021-03-04T10:04:09+0200", 1614845049, 0},
      {u"2021-03-04T10:04:09+02", 1614845049, 0},
      {u"2021-03-04T02:34:09-05:30", 1614845049, 0},
      {u"2021-03-04T08:04:09-00:00", 1614845049, 0},
      {u"2021-03-04T00:30:00+01:00", 1614814200, 0},  // the day before in UTC
      {u"2021-03-04T08:04:60Z", 1614845100, 0},       // leap second
      {u"2000-02-29T00:00:00Z", 951782400, 0},
      {u"1969-12-31T23:59:59Z", -1, 0},
      {u"0001-01-01T00:00:00Z", -62135596800, 0},
      {u"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
  };
  for (const Case& c : cases) {
    const UtcTime time = Parsed(c.iso);
    EXPECT_EQ(time.GetSecondsSinceEpoch(), c.seconds) << CKString(c.iso).ToUtf8();
    EXPECT_EQ(time.GetNanoseconds(), c.nanoseconds) << CKString(c.iso).ToUtf8();
  }
}

TEST(UtcTimeTest, RejectedTextLeavesTheTimeAsItWas) {
  // Strings with a length, and not plain pointers, because the last entry has a NUL inside. Its 21
  // units are 10 for the date, the NUL and 10 for the time; cut at the NUL, it would be a valid
  // date.
  const std::u16string rejected[] = {
      u"",
      u"not a time",
      u"2021-3-4",
      u"2021-03-4T08:04:09Z",
      u"21-03-04",
      u"2021-02-29",  // not a leap year
      u"2021-13-01",
      u"2021-00-10",
      u"2021-04-31",
      u"2021-03-04T24:00:00Z",
      u"2021-03-04T08:60:00Z",
      u"2021-03-04T08:04:61Z",
      u"2021-03-04T8:04:09Z",
      u"2021-03-04T08Z",
      u"2021-03-04T08:04:09 Z",
      u"2021-03-04T08:04:09.Z",
      u"2021-03-04T08:04:09+2",
      u"2021-03-04T08:04:09+24:00",
      u"2021-03-04T08:04:09+02:60",
      u"2021-03-04T08:04:09Zjunk",
      u"2021-03-04Z",
      u"2021-03-04T",
      u"2021-03-04T080409Z",  // basic time after an extended date
      u"20210304T08:04:09Z",  // and the reverse
      u" 2021-03-04T08:04:09Z",
      u"2021-03-04T08:04:09Z ",
      u"\u0662\u0660\u0662\u0661-03-04",  // digits, but not ASCII ones
      std::u16string(u"2021-03-04\0T08:04:09Z", 21),
  };
  for (const std::u16string& text : rejected) {
    // Starts from a time other than the epoch, so a parser that resets the object before failing
    // is noticed.
    UtcTime time = Parsed(u"2000-02-29T01:02:03.5Z");
    const UtcTime before = time;
    EXPECT_FALSE(time.SetWithIso8601String(CKString(text), true)) << CKString(text).ToUtf8();
    EXPECT_EQ(time, before) << CKString(text).ToUtf8();
  }
}

// The '#' flag removes leading zeros from numbers: day 34 of the year is "034" with %j and "34"
// with %#j. Unknown conversions and a percent sign at the end are copied as they stand.
TEST(UtcTimeTest, FormatConversions) {
  ScopedTimeZone utc("UTC");
  const UtcTime time = Parsed(u"2021-02-03T04:05:06Z");
  struct Case {
    const char16_t* format;
    const char16_t* text;
  } cases[] = {
      {u"%Y-%m-%d %H:%M:%S", u"2021-02-03 04:05:06"},
      {u"%#Y-%#m-%#d %#H:%#M:%#S", u"2021-2-3 4:5:6"},
      {u"%j %#j %y %#y %I %#I %p", u"034 34 21 21 04 4 AM"},
      {u"%a %A %b %B", u"Wed Wednesday Feb February"},  // from the C library, C locale
      {u"%#a %e %#p", u"Wed  3 AM"},                    // '#' means nothing here
      {u"100%% at %H\u00b0 \u05e9", u"100% at 04\u00b0 \u05e9"},
      {u"%Q %#Q %", u"%Q %#Q %"},  // not conversions: copied
      {u"%#", u"%#"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time.FormatTimeInCurrentTimeZone(c.format).str(), c.text)
        << CKString(c.format).ToUtf8();
  }
}

TEST(UtcTimeTest, CopiesAreIndependent) {
  UtcTime original = Parsed(u"2021-03-04T08:04:09.25Z");
  UtcTime copy(original);
  UtcTime assigned;
  assigned = original;
  // Changes the original after both copies were made; they must still hold the old seconds and
  // fraction.
  ASSERT_TRUE(original.SetWithIso8601String(u"1999-01-01", true));
  EXPECT_EQ(copy.GetSecondsSinceEpoch(), 1614845049);
  EXPECT_EQ(copy.GetNanoseconds(), 250000000);
  EXPECT_EQ(assigned, copy);
  EXPECT_EQ(UtcTime().GetSecondsSinceEpoch(), 0);
}

TEST(UtcTimeTest, ThreadsParseAndFormatAtOnce) {
  // Set before the threads start, since the zone is shared by the whole process and must not
  // change while they format.
  ScopedTimeZone newYork("EST5EDT,M3.2.0,M11.1.0");
  // The texts have different offsets, seasons and years, so their results differ and a mix-up
  // between threads shows. The second is 15:00 UTC, which is 11:00 AM in daylight saving time.
  const char16_t* texts[] = {u"2021-03-04T08:04:09Z", u"2021-07-04T16:00:00+01:00",
                             u"1999-12-31T23:59:59", u"2030-01-15T12:30:00.5-08:00"};
  // Worked out on one thread first, as the reference for the parallel runs.
  std::vector<std::u16string> expected;
  for (const char16_t* text : texts) {
    expected.push_back(Parsed(text).FormatTimeInCurrentTimeZone(kFriendlyTimeFormat).str());
  }
  // Each thread counts in its own element, so the counters need no lock, and the checks can wait
  // until the threads are done.
  std::vector<int> mismatches(std::size(texts), 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::size(texts); ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        UtcTime time;
        // The return value is not needed: a failed parse would leave the default time, whose text
        // matches none of the expected ones.
        time.SetWithIso8601String(CKString(texts[t]), true);
        if (time.FormatTimeInCurrentTimeZone(kFriendlyTimeFormat).str() != expected[t]) {
          ++mismatches[t];
        }
      }
    });
  }
  // The joins must come before the counters are read and before the zone and the vectors used by
  // the threads go out of scope.
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < std::size(texts); ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace kvspl::test
