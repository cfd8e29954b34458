#include "platform/local_time.h"

#include "platform/win32/lean_windows.h"

// The C run-time's localtime and mktime refuse times before 1970 here, so the calendar
// arithmetic is our own and only the zone's offset comes from the system: the Win32 zone calls
// with the zone's rules for the year in question (GetTimeZoneInformationForYear), which reach
// from 1601 to 30827. The ...TzSpecificLocalTimeEx calls would do the same in one step, but
// Wine lacks them.

namespace kvspl {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDivide(int64_t value, int64_t divisor) {
  return value / divisor - ((value % divisor != 0) && ((value < 0) != (divisor < 0)));
}

// Days from 1970-01-01 to the proleptic Gregorian date (month 1 to 12).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = FloorDivide(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// 0 for Sunday; 1970-01-01 was a Thursday.
int Weekday(int64_t days) { return static_cast<int>(days + 4 - FloorDivide(days + 4, 7) * 7); }

struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;
};

CivilDate CivilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = FloorDivide(days, 146097);
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const unsigned month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2), month, day};
}

// The SYSTEMTIME of `seconds` since the epoch read as a wall clock; false outside its years.
bool ToSystemTime(int64_t seconds, SYSTEMTIME* time) {
  const int64_t days = FloorDivide(seconds, kSecondsPerDay);
  const int64_t of_day = seconds - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  if (date.year < 1601 || date.year > 30827) return false;
  *time = SYSTEMTIME{};
  time->wYear = static_cast<WORD>(date.year);
  time->wMonth = static_cast<WORD>(date.month);
  time->wDay = static_cast<WORD>(date.day);
  time->wDayOfWeek = static_cast<WORD>(Weekday(days));
  time->wHour = static_cast<WORD>(of_day / 3600);
  time->wMinute = static_cast<WORD>(of_day / 60 % 60);
  time->wSecond = static_cast<WORD>(of_day % 60);
  return true;
}

int64_t FromSystemTime(const SYSTEMTIME& time) {
  return DaysFromCivil(time.wYear, time.wMonth, time.wDay) * kSecondsPerDay + time.wHour * 3600 +
         time.wMinute * 60 + time.wSecond;
}

// The machine's zone with the rules it had in `year`; the current rules where the system keeps
// no history.
bool ZoneOfYear(WORD year, TIME_ZONE_INFORMATION* zone) {
  if (GetTimeZoneInformationForYear(year, nullptr, zone)) return true;
  return GetTimeZoneInformation(zone) != TIME_ZONE_ID_INVALID;
}

}  // namespace

std::optional<std::tm> ToLocalCalendar(int64_t seconds) {
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  TIME_ZONE_INFORMATION zone{};
  if (!ToSystemTime(seconds, &universal) || !ZoneOfYear(universal.wYear, &zone) ||
      !SystemTimeToTzSpecificLocalTime(&zone, &universal, &local)) {
    return std::nullopt;
  }
  const int64_t local_seconds = FromSystemTime(local);
  const int64_t days = FloorDivide(local_seconds, kSecondsPerDay);
  const int64_t of_day = local_seconds - days * kSecondsPerDay;

  std::tm calendar{};
  calendar.tm_year = local.wYear - 1900;
  calendar.tm_mon = local.wMonth - 1;
  calendar.tm_mday = local.wDay;
  calendar.tm_hour = static_cast<int>(of_day / 3600);
  calendar.tm_min = static_cast<int>(of_day / 60 % 60);
  calendar.tm_sec = static_cast<int>(of_day % 60);
  calendar.tm_wday = Weekday(days);
  calendar.tm_yday = static_cast<int>(days - DaysFromCivil(local.wYear, 1, 1));
  // Daylight saving is on when the offset differs from the year's standard one.
  const LONG standard_bias = zone.Bias + zone.StandardBias;
  calendar.tm_isdst = (local_seconds - seconds) != -static_cast<int64_t>(standard_bias) * 60;
  return calendar;
}

std::optional<int64_t> FromLocalCalendar(const std::tm& calendar) {
  // Fields out of their range carry over as mktime's do (month 13 is January of the next year,
  // day 0 the last of the month before).
  const int64_t months = (static_cast<int64_t>(calendar.tm_year) + 1900) * 12 + calendar.tm_mon;
  const int64_t year = FloorDivide(months, 12);
  const unsigned month = static_cast<unsigned>(months - year * 12 + 1);
  const int64_t wall = (DaysFromCivil(year, month, 1) + calendar.tm_mday - 1) * kSecondsPerDay +
                       static_cast<int64_t>(calendar.tm_hour) * 3600 +
                       static_cast<int64_t>(calendar.tm_min) * 60 + calendar.tm_sec;
  SYSTEMTIME local{};
  SYSTEMTIME universal{};
  TIME_ZONE_INFORMATION zone{};
  if (!ToSystemTime(wall, &local) || !ZoneOfYear(local.wYear, &zone) ||
      !TzSpecificLocalTimeToSystemTime(&zone, &local, &universal)) {
    return std::nullopt;
  }
  return FromSystemTime(universal);
}

}  // namespace kvspl
