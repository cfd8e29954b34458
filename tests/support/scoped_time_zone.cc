/*
 * Restores TZ explicitly before the last tzset, because the member's own destruction would come
 * after it.
 */
#include "support/scoped_time_zone.h"

#include <time.h>

namespace kvspl::test {

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : env_(std::in_place, "TZ", zone) {
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  env_.reset();
  tzset();
}

}  // namespace kvspl::test
