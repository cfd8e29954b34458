// PollDeadline: a time-out in poll's terms (milliseconds, -1 for none) turned into a deadline, so
// that a wait woken early, by EINTR or by an event it ignores, goes on for only what is left.

#ifndef KVSPL_PLATFORM_POSIX_POLL_DEADLINE_H_
#define KVSPL_PLATFORM_POSIX_POLL_DEADLINE_H_

#include <chrono>

namespace kvspl::posix {

class PollDeadline {
 public:
  explicit PollDeadline(int timeout_ms)
      : unlimited_(timeout_ms < 0),
        end_(Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}

  // What is left, for poll: -1 without a limit, 0 once passed.
  int RemainingMs() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool Passed() const { return !unlimited_ && Clock::now() >= end_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool unlimited_;
  Clock::time_point end_;
};

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_POLL_DEADLINE_H_
