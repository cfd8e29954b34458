// Deadline: the end of a bounded wait, fixed when the wait begins.
//
// Every look at it within one wait measures from the same start, so a wait that wakes early (a
// signal, an event it ignores, a stray completion, a retry) goes on for only what is left. One
// type serves the seam's waits, given in milliseconds with -1 for none, and the bounds of the
// settings and of the devices, where zero or less means no limit.

#ifndef KVSPL_PLATFORM_DEADLINE_H_
#define KVSPL_PLATFORM_DEADLINE_H_

#include <algorithm>
#include <chrono>
#include <limits>

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A wait without end.
  static Deadline Never() { return Deadline(true, Clock::time_point::max()); }
  // `wait` from now; zero or less has passed at once.
  static Deadline In(Clock::duration wait) { return Deadline(false, Clock::now() + wait); }
  // A bound as settings and devices give it: zero or less means no limit.
  static Deadline Bound(Clock::duration bound) {
    return bound <= Clock::duration::zero() ? Never() : In(bound);
  }
  // A time-out as the seam's waits take it: milliseconds, negative for no limit.
  static Deadline TimeoutMs(int timeout_ms) {
    return timeout_ms < 0 ? Never() : In(std::chrono::milliseconds(timeout_ms));
  }

  bool Passed() const { return !unlimited_ && Clock::now() >= end_; }

  // What is left, rounded up so that a wait for it does not wake just before the end:
  // milliseconds::max() without a limit, zero once passed.
  std::chrono::milliseconds Remaining() const {
    if (unlimited_) return std::chrono::milliseconds::max();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
  }

  // The same as a time-out for poll and the kernel's waits: -1 without a limit, else what is
  // left in milliseconds, at most the largest int.
  int RemainingMs() const {
    if (unlimited_) return -1;
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        Remaining().count(), std::numeric_limits<int>::max()));
  }

 private:
  Deadline(bool unlimited, Clock::time_point end) : unlimited_(unlimited), end_(end) {}

  bool unlimited_;
  Clock::time_point end_;
};

#endif  // KVSPL_PLATFORM_DEADLINE_H_
