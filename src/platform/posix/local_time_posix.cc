#include <time.h>

#include "platform/local_time.h"

namespace kvspl {

std::optional<std::tm> ToLocalCalendar(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(time) != seconds) return std::nullopt;
  std::tm calendar{};
  if (localtime_r(&time, &calendar) == nullptr) return std::nullopt;
  return calendar;
}

std::optional<int64_t> FromLocalCalendar(const std::tm& calendar) {
  std::tm local = calendar;
  local.tm_isdst = -1;
  // mktime answers -1 both for failure and for 1969-12-31T23:59:59Z; it fills tm_wday only on
  // success, which tells the two apart.
  local.tm_wday = -1;
  const time_t time = mktime(&local);
  if (time == static_cast<time_t>(-1) && local.tm_wday == -1) return std::nullopt;
  return static_cast<int64_t>(time);
}

}  // namespace kvspl
