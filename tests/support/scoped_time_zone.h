// Sets the local time zone (TZ) for one scope and makes the C library read it; the old zone is
// back afterwards.

#ifndef KVSPL_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
#define KVSPL_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace kvspl::test {

class ScopedTimeZone {
 public:
  // `zone` as TZ takes it: "UTC", or rules such as "EST5EDT,M3.2.0,M11.1.0", which need no zone
  // database.
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_SCOPED_TIME_ZONE_H_
