#include "platform/local_time.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

std::tm Calendar(int year, int month, int day, int hour, int minute, int second) {
  std::tm calendar{};
  calendar.tm_year = year - 1900;
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  calendar.tm_sec = second;
  return calendar;
}

// Whether `offset` (seconds east of UTC) is one the machine's zone uses in `year`: its standard
// or its daylight offset.
bool IsZoneOffset(int year, int64_t offset) {
  TIME_ZONE_INFORMATION zone{};
  if (!GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &zone)) {
    GetTimeZoneInformation(&zone);
  }
  return offset == -60 * static_cast<int64_t>(zone.Bias + zone.StandardBias) ||
         offset == -60 * static_cast<int64_t>(zone.Bias + zone.DaylightBias);
}

// Noon universal time on dates whose weekday and day of the year are known; any zone within
// twelve hours of UTC keeps the date.
struct KnownDay {
  int64_t seconds;
  int year, month, day, weekday, year_day;
};
const KnownDay kKnownDays[] = {
    {-2208945600, 1900, 1, 1, 1, 0},      // a Monday; 1900 is no leap year
    {-1298203200, 1928, 11, 11, 0, 315},  // a Sunday in a leap year
    {-43200, 1969, 12, 31, 3, 364},      {43200, 1970, 1, 1, 4, 0},
    {951825600, 2000, 2, 29, 2, 59},  // a leap day of a century leap year
    {1719835200, 2024, 7, 1, 1, 182},    {4102488000, 2100, 1, 1, 5, 0},
};

TEST(LocalTimeWin32Test, CalendarOfKnownDays) {
  for (const KnownDay& known : kKnownDays) {
    SCOPED_TRACE(known.seconds);
    const auto calendar = ToLocalCalendar(known.seconds);
    ASSERT_TRUE(calendar);
    EXPECT_EQ(calendar->tm_year + 1900, known.year);
    EXPECT_EQ(calendar->tm_mon + 1, known.month);
    EXPECT_EQ(calendar->tm_mday, known.day);
    EXPECT_EQ(calendar->tm_wday, known.weekday);
    EXPECT_EQ(calendar->tm_yday, known.year_day);
    // The clock reading is noon moved by one of the zone's offsets; from 1970 on, the C
    // run-time's own localtime must agree entirely.
    const int64_t offset =
        calendar->tm_hour * 3600 + calendar->tm_min * 60 + calendar->tm_sec - 12 * 3600;
    EXPECT_TRUE(IsZoneOffset(known.year, offset)) << offset;
    if (known.seconds >= 0) {
      // The run-time follows the system's zone only while TZ is unset (it reads TZ in a form of
      // its own otherwise).
      ScopedEnv no_tz("TZ", std::nullopt);
      _tzset();
      const __time64_t time = known.seconds;
      std::tm runtime{};
      ASSERT_EQ(_localtime64_s(&runtime, &time), 0);
      EXPECT_EQ(runtime.tm_hour, calendar->tm_hour);
      EXPECT_EQ(runtime.tm_min, calendar->tm_min);
      EXPECT_EQ(runtime.tm_isdst, calendar->tm_isdst);
    }
  }
}

TEST(LocalTimeWin32Test, RoundTripBeforeAndAfter1970) {
  // Seconds in every part of the range, odd ones included, none near a daylight-saving switch
  // (January and July, mid-month).
  const int64_t samples[] = {-11644473600LL + 86400 * 20,  // January 1601
                             -2208945600,
                             -1298203200,
                             -86399 * 180,
                             -1,
                             0,
                             1,
                             13 * 86400 + 7,
                             951825601,
                             1719835200 + 12345,
                             4102488000,
                             253402257599LL};
  for (const int64_t seconds : samples) {
    SCOPED_TRACE(seconds);
    const auto calendar = ToLocalCalendar(seconds);
    ASSERT_TRUE(calendar);
    const auto back = FromLocalCalendar(*calendar);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, seconds);
  }
}

TEST(LocalTimeWin32Test, FieldsOutOfRangeCarryOver) {
  const auto plain = FromLocalCalendar(Calendar(1961, 1, 15, 12, 0, 0));
  ASSERT_TRUE(plain);
  // Month 13 of 1960 is January 1961; day 0 is the last day of the month before.
  EXPECT_EQ(FromLocalCalendar(Calendar(1960, 13, 15, 12, 0, 0)), plain);
  EXPECT_EQ(FromLocalCalendar(Calendar(1961, 2, -16, 12, 0, 0)), plain);
  EXPECT_EQ(FromLocalCalendar(Calendar(1961, 1, 14, 36, 0, 0)), plain);
  EXPECT_EQ(FromLocalCalendar(Calendar(1961, 1, 15, 11, 59, 60)), plain);
}

TEST(LocalTimeWin32Test, OutsideTheSystemsYearsThereIsNoAnswer) {
  EXPECT_FALSE(ToLocalCalendar(-11644473600LL - 86400 * 400));  // 1600
  EXPECT_FALSE(ToLocalCalendar(1000000000000000LL));            // far past 30827
  EXPECT_FALSE(FromLocalCalendar(Calendar(1500, 6, 1, 0, 0, 0)));
  EXPECT_FALSE(FromLocalCalendar(Calendar(40000, 6, 1, 0, 0, 0)));
}

}  // namespace
}  // namespace kvspl::test
