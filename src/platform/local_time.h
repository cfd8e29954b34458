// The local time zone: conversions between seconds since the epoch and the broken-down calendar
// time of the zone the C library is set to (TZ). Reentrant: safe on any number of threads.
//
// On Windows the zone is the system's own (GetTimeZoneInformationForYear, with the rules of each
// year): the C run-time there reads TZ in a form of its own and refuses times before 1970.

#ifndef KVSPL_PLATFORM_LOCAL_TIME_H_
#define KVSPL_PLATFORM_LOCAL_TIME_H_

#include <cstdint>
#include <ctime>
#include <optional>

namespace kvspl {

// The local calendar time of `seconds` since 1970-01-01T00:00:00Z; nullopt when the zone
// cannot represent it.
std::optional<std::tm> ToLocalCalendar(int64_t seconds);

// Seconds since the epoch of a local calendar time (tm_year, tm_mon, tm_mday, tm_hour, tm_min,
// tm_sec; daylight saving decided by the zone); nullopt when it cannot be represented.
std::optional<int64_t> FromLocalCalendar(const std::tm& calendar);

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_LOCAL_TIME_H_
