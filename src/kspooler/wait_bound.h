// WaitBound: the end of a wait bounded by a setting in seconds (settings.h); a bound of 0 or
// less never ends. It is fixed when constructed, so every look at it within one wait measures
// from the same start.

#ifndef KVSPL_KSPOOLER_WAIT_BOUND_H_
#define KVSPL_KSPOOLER_WAIT_BOUND_H_

#include <chrono>
#include <cstdint>

class WaitBound {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WaitBound(int32_t seconds)
      : unbounded_(seconds <= 0), end_(Clock::now() + std::chrono::seconds(seconds)) {}

  bool Reached() const { return !unbounded_ && Clock::now() >= end_; }
  // When the wait must end; the latest time there is for a wait without limit.
  Clock::time_point End() const { return unbounded_ ? Clock::time_point::max() : end_; }

 private:
  bool unbounded_;
  Clock::time_point end_;
};

#endif  // KVSPL_KSPOOLER_WAIT_BOUND_H_
