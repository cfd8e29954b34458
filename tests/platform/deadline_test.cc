// What Deadline promises on both systems: the two ways a bound is given (a seam's time-out, where
// 0 has passed at once and a negative one never ends, and a setting's bound, where 0 or less
// never ends) are not mixed up.

#include "platform/deadline.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(DeadlineTest, EachFormOfABoundEndsWhereItSays) {
  enum class End { kNever, kPassed, kInAnHour };
  struct Case {
    const char* name;
    Deadline deadline;
    End end;
  };
  const Case cases[] = {
      {"never", Deadline::Never(), End::kNever},
      {"a time-out of -1 has no limit", Deadline::TimeoutMs(-1), End::kNever},
      {"a time-out of 0 has passed at once", Deadline::TimeoutMs(0), End::kPassed},
      {"a bound of 0 has no limit", Deadline::Bound(milliseconds(0)), End::kNever},
      {"a negative bound has no limit", Deadline::Bound(milliseconds(-5)), End::kNever},
      {"a wait of 0 has passed at once", Deadline::In(milliseconds(0)), End::kPassed},
      {"a wait already over has passed", Deadline::In(milliseconds(-5)), End::kPassed},
      {"an hour's bound", Deadline::Bound(hours(1)), End::kInAnHour},
      {"an hour's time-out", Deadline::TimeoutMs(3'600'000), End::kInAnHour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int left = c.deadline.RemainingMs();
    switch (c.end) {
      case End::kNever:
        EXPECT_FALSE(c.deadline.Passed());
        EXPECT_EQ(left, -1);
        EXPECT_EQ(c.deadline.Remaining(), milliseconds::max());
        break;
      case End::kPassed:
        EXPECT_TRUE(c.deadline.Passed());
        EXPECT_EQ(left, 0);
        EXPECT_EQ(c.deadline.Remaining(), milliseconds::zero());
        break;
      case End::kInAnHour:
        // Wide margins: the machine may stall between making the deadline and looking at it.
        EXPECT_FALSE(c.deadline.Passed());
        EXPECT_GE(left, 3'000'000);
        EXPECT_LE(left, 3'600'000);
        break;
    }
  }
}

TEST(DeadlineTest, ALongBoundStillFitsAnIntTimeOut) {
  EXPECT_EQ(Deadline::Bound(hours(24 * 365 * 100)).RemainingMs(), std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace kvspl::test
