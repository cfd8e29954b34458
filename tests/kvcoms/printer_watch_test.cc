// The watch of a printer across a job, with readings a test scripts: which pages it counts, when it
// does not, and how it spares a silent printer.

#include "kvcoms/printer_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

using namespace std::chrono_literals;

// Short waits: the readings are scripted, so nothing here waits for a real printer. The poll
// interval is long, so no poll comes between the first reading and Finish.
PrinterWatchTiming QuickTiming() {
  PrinterWatchTiming timing;
  timing.pollInterval = 1h;
  timing.idleWait = 30s;
  timing.idlePoll = 1ms;
  timing.silentFor = 1h;
  return timing;
}

// `status` nothing: a printer without hrPrinterStatus.
PrinterSnapshot Reading(std::optional<int64_t> status, std::optional<uint64_t> count,
                        PrinterConditions conditions = 0) {
  PrinterSnapshot snapshot;
  snapshot.printerStatus = status;
  snapshot.pageCount = count;
  snapshot.conditions = conditions;
  return snapshot;
}

// Gives the scripted readings in turn, the last one again once they are used up; nothing stands
// for a printer that does not answer.
class Script {
 public:
  explicit Script(std::vector<std::optional<PrinterSnapshot>> readings)
      : readings_(readings.begin(), readings.end()) {}

  PrinterQuery Query() {
    return [this](bool) {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++asked_;
      std::optional<PrinterSnapshot> reading = readings_.front();
      if (readings_.size() > 1) readings_.pop_front();
      return reading;
    };
  }
  int asked() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<PrinterSnapshot>> readings_;
  int asked_ = 0;
};

std::string UniqueKey() {
  static std::atomic<int> next{0};
  return "printer-" + std::to_string(++next);
}

PrinterWatchReport Watch(Script& script, bool delivered = true) {
  PrinterWatch watch(UniqueKey(), script.Query(), QuickTiming(), {.countPages = true}, nullptr);
  watch.Start();
  return watch.Finish(delivered);
}

constexpr int64_t kIdle = kPrinterStatusIdle;
constexpr int64_t kPrinting = kPrinterStatusPrinting;

TEST(PrinterWatchTest, PagesAreCountedOnceTheCounterHasSettled) {
  struct Case {
    const char* what;
    std::vector<std::optional<PrinterSnapshot>> readings;  // the first one is the job's start
    std::optional<uint64_t> pages;
  };
  const std::optional<uint64_t> none;
  const Case cases[] = {
      {"printed and idle", {Reading(kIdle, 1000), Reading(kIdle, 1003)}, 3},
      {"busy first",
       {Reading(kIdle, 1000), Reading(kPrinting, 1001), Reading(kPrinting, 1002),
        Reading(kIdle, 1004)},
       4},
      {"idle but still counting",
       {Reading(kIdle, 1000), Reading(kIdle, 1001), Reading(kIdle, 1002)},
       2},
      {"no status at all",
       {Reading(std::nullopt, 10), Reading(std::nullopt, 12), Reading(std::nullopt, 12)},
       2},
      {"the counter went backwards", {Reading(kIdle, 1000), Reading(kIdle, 10)}, none},
      {"an implausible jump", {Reading(kIdle, 0), Reading(kIdle, kMostPagesPerJob + 1)}, none},
      {"no counter", {Reading(kIdle, none), Reading(kIdle, none)}, none},
      {"silent after the start", {Reading(kIdle, 1000), std::nullopt}, none},
      {"silent from the start", {std::nullopt}, none},
  };
  for (const Case& c : cases) {
    Script script(c.readings);
    const PrinterWatchReport report = Watch(script);
    EXPECT_EQ(report.pages, c.pages) << c.what;
    EXPECT_EQ(report.answered, c.readings.front().has_value()) << c.what;
  }
}

TEST(PrinterWatchTest, ACounterThatNeverSettlesOrAFailedJobGivesNoPages) {
  {
    Script busy({Reading(kIdle, 1000), Reading(kPrinting, 1001)});
    PrinterWatchTiming timing = QuickTiming();
    timing.idleWait = 50ms;
    PrinterWatch watch(UniqueKey(), busy.Query(), timing, {.countPages = true}, nullptr);
    watch.Start();
    const PrinterWatchReport report = watch.Finish(true);
    EXPECT_EQ(report.pages, std::nullopt);
    ASSERT_TRUE(report.last);
    EXPECT_EQ(report.last->printerStatus, kPrinting);
  }
  {
    // Not delivered: one reading for the condition at the end, no waiting for the counter.
    Script failed(
        {Reading(kIdle, 1000), Reading(kIdle, 1000, ConditionBit(PrinterCondition::kMediaJam))});
    const PrinterWatchReport report = Watch(failed, false);
    EXPECT_EQ(report.pages, std::nullopt);
    ASSERT_TRUE(report.last);
    EXPECT_EQ(report.last->conditions, ConditionBit(PrinterCondition::kMediaJam));
    EXPECT_EQ(failed.asked(), 2);
  }
}

TEST(PrinterWatchTest, TheNoticeHearsTheFirstReadingAndEachChange) {
  const PrinterConditions jam = ConditionBit(PrinterCondition::kMediaJam);
  Script script({Reading(kIdle, 1, 0), Reading(kPrinting, 1, jam), Reading(kPrinting, 1, jam),
                 Reading(kIdle, 2, 0), Reading(kIdle, 2, 0)});
  std::vector<std::pair<PrinterConditions, bool>> told;
  PrinterWatch watch(UniqueKey(), script.Query(), QuickTiming(), {.countPages = true},
                     [&](const PrinterSnapshot& reading, bool first) {
                       told.emplace_back(reading.conditions, first);
                     });
  watch.Start();
  const PrinterWatchReport report = watch.Finish(true);
  EXPECT_EQ(report.pages, 1u);
  const std::vector<std::pair<PrinterConditions, bool>> expected = {
      {0, true}, {jam, false}, {0, false}};
  EXPECT_EQ(told, expected);
}

TEST(PrinterWatchTest, ASilentPrinterIsNotAskedAgainForTheSilentTime) {
  const std::string key = UniqueKey();
  Script silent({std::nullopt});
  for (int job = 0; job < 3; ++job) {
    PrinterWatch watch(key, silent.Query(), QuickTiming(), {.countPages = true}, nullptr);
    watch.Start();
    const PrinterWatchReport report = watch.Finish(true);
    EXPECT_FALSE(report.answered);
  }
  EXPECT_EQ(silent.asked(), 1) << "later jobs must not wait for it again";
  PrinterWatch::ForgetPrinters();
  PrinterWatch again(key, silent.Query(), QuickTiming(), {}, nullptr);
  again.Start();
  again.Finish(true);
  EXPECT_EQ(silent.asked(), 2);
}

TEST(PrinterWatchTest, OneReadingOfAPrinterAtATimeAndOverlappingJobsCountNoPages) {
  const std::string key = UniqueKey();
  std::mutex mutex;
  std::condition_variable changed;
  int under_way = 0;
  int most_at_once = 0;
  int asked = 0;
  bool release = false;
  const PrinterQuery slow = [&](bool) {
    std::unique_lock<std::mutex> lock(mutex);
    ++asked;
    most_at_once = std::max(most_at_once, ++under_way);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --under_way;
    return std::optional<PrinterSnapshot>(Reading(kIdle, 7));
  };
  PrinterWatch first(key, slow, QuickTiming(), {.countPages = true}, nullptr);
  PrinterWatch second(key, slow, QuickTiming(), {.countPages = true}, nullptr);
  first.Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return under_way == 1; });
  }
  second.Start();  // its first reading waits for the one under way and takes it
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  const PrinterWatchReport one = first.Finish(true);
  const PrinterWatchReport two = second.Finish(true);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_TRUE(one.answered);
  EXPECT_TRUE(two.answered);
  // Both saw the counter settle, but neither can tell its own pages from the other's.
  EXPECT_EQ(one.pages, std::nullopt);
  EXPECT_EQ(two.pages, std::nullopt);
  EXPECT_GE(asked, 2);
}

}  // namespace
}  // namespace kvspl::test
