/*
 * Follows a printer on a background thread while a job runs, then works out the job's page count
 * from two settled counter readings. Each reading, from either thread, goes through the Printer
 * object shared by watches of the same key, which lets one query run at a time and remembers a
 * printer that gave no answer. Its mutex guards that shared state; the watch's own mutex guards
 * the stop flag and the readings that Run and Finish hand over. Start opens the job in the shared
 * count, and either Finish or the destructor closes it.
 */
#include "kvcoms/printer_watch.h"

#include <map>
#include <utility>

#include "platform/deadline.h"

namespace kvspl {

using Clock = std::chrono::steady_clock;

// What the watches of one printer share (see the header).
class PrinterWatch::Printer {
 public:
  // Runs `query` unless the printer is silent, or waits for the one under way and takes its
  // result.
  std::optional<PrinterSnapshot> Ask(const PrinterQuery& query, bool withSupplies,
                                     std::chrono::milliseconds silentFor) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (Clock::now() < silentUntil_) return std::nullopt;
    if (inFlight_) {
      // Waits for the count to move, not for inFlight_ to clear: another caller could set the flag
      // again before this thread wakes, and it would then sleep through a finished reading.
      const uint64_t under_way = readings_;
      done_.wait(lock, [&] { return readings_ != under_way; });
      return lastResult_;
    }
    inFlight_ = true;
    // The query may take seconds, so it runs unlocked; inFlight_ alone keeps a second one from
    // starting, while other watches can still begin and end jobs.
    lock.unlock();
    std::optional<PrinterSnapshot> result = query(withSupplies);
    lock.lock();
    inFlight_ = false;
    ++readings_;
    lastResult_ = result;
    if (!result) silentUntil_ = Clock::now() + silentFor;
    done_.notify_all();
    return result;
  }

  // A job's watch begins: its number, and whether another one is open.
  uint64_t BeginJob(bool& overlapped) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Overlap is seen from both sides: with jobs 1 and 2 open together, job 2 finds openJobs_ at 1
    // here, and job 1 finds jobsBegun_ at 2 in EndJob.
    overlapped = openJobs_ > 0;
    ++openJobs_;
    return ++jobsBegun_;
  }
  // It ends: whether another job began after it.
  bool EndJob(uint64_t number) {
    const std::lock_guard<std::mutex> lock(mutex_);
    --openJobs_;
    return jobsBegun_ != number;
  }

  static std::shared_ptr<Printer> For(const std::string& key) {
    const std::lock_guard<std::mutex> lock(TableMutex());
    std::shared_ptr<Printer>& printer = Table()[key];
    if (!printer) printer = std::make_shared<Printer>();
    return printer;
  }

  static void ForgetAll() {
    const std::lock_guard<std::mutex> lock(TableMutex());
    // Watches still alive hold their own pointer and keep sharing the old object; only watches
    // made later get a fresh one.
    Table().clear();
  }

 private:
  static std::mutex& TableMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::shared_ptr<Printer>>& Table() {
    static std::map<std::string, std::shared_ptr<Printer>> table;
    return table;
  }

  std::mutex mutex_;
  std::condition_variable done_;
  bool inFlight_ = false;
  uint64_t readings_ = 0;
  std::optional<PrinterSnapshot> lastResult_;
  Clock::time_point silentUntil_{};
  int openJobs_ = 0;
  uint64_t jobsBegun_ = 0;
};

PrinterWatch::PrinterWatch(std::string printerKey, PrinterQuery query, PrinterWatchTiming timing,
                           PrinterWatchOptions options, PrinterReadingNotice notice)
    : printer_(Printer::For(printerKey)),
      query_(std::move(query)),
      timing_(timing),
      options_(options),
      notice_(std::move(notice)) {}

PrinterWatch::~PrinterWatch() {
  Stop();
  if (started_ && !finished_) printer_->EndJob(jobNumber_);
}

void PrinterWatch::ForgetPrinters() { Printer::ForgetAll(); }

void PrinterWatch::Start() {
  if (started_) return;
  started_ = true;
  jobNumber_ = printer_->BeginJob(overlapped_);
  thread_ = std::thread([this] { Run(); });
}

std::optional<PrinterSnapshot> PrinterWatch::Read(bool withSupplies) {
  return printer_->Ask(query_, withSupplies, timing_.silentFor);
}

void PrinterWatch::Note(const PrinterSnapshot& reading) {
  bool first = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the comparison, so the report gets the newest reading even when its conditions
    // are unchanged.
    last_ = reading;
    if (told_ && *told_ == reading.conditions) return;
    first = !told_;
    told_ = reading.conditions;
  }
  if (notice_) notice_(reading, first);
}

void PrinterWatch::Run() {
  std::optional<PrinterSnapshot> reading = Read(options_.withSupplies);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    first_ = reading;
  }
  if (!reading) return;
  Note(*reading);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before sleeping too, so a stop requested during a reading ends the
      // loop without another interval.
      if (wake_.wait_for(lock, timing_.pollInterval, [this] { return stopping_; })) return;
    }
    if (std::optional<PrinterSnapshot> polled = Read(false)) Note(*polled);
  }
}

void PrinterWatch::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex: otherwise the flag and the notification could both fall between Run's
    // test and its sleep, and the join would last a whole poll interval.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

PrinterWatchReport PrinterWatch::Finish(bool delivered) {
  PrinterWatchReport report;
  if (!started_ || finished_) return report;
  // Once the thread is joined, first_, last_ and told_ are touched by this thread only, so they
  // are read below without the lock.
  Stop();
  finished_ = true;
  if (!first_) {
    printer_->EndJob(jobNumber_);
    return report;
  }
  report.answered = true;

  std::optional<uint64_t> settled;
  if (delivered && options_.countPages && first_->pageCount) {
    const Deadline deadline = Deadline::In(timing_.idleWait);
    std::optional<PrinterSnapshot> previous;
    for (;;) {
      const std::optional<PrinterSnapshot> reading = Read(false);
      if (!reading) break;
      Note(*reading);
      const auto resting = [](const PrinterSnapshot& r) { return r.Idle() || !r.printerStatus; };
      // Example: a first counter of 118, then idle 120, printing 123, idle 125, idle 125 settles
      // at 125, which makes 7 pages. The printing reading spoils both pairs it belongs to.
      if (previous && resting(*previous) && resting(*reading) && reading->pageCount &&
          reading->pageCount == previous->pageCount) {
        settled = reading->pageCount;
        break;
      }
      previous = reading;
      // Gives up when less than one more pause is left, so the sleep never runs past the bound.
      if (deadline.Remaining() < timing_.idlePoll) break;
      std::this_thread::sleep_for(timing_.idlePoll);
    }
    if (options_.withSupplies) {
      if (const std::optional<PrinterSnapshot> reading = Read(true)) Note(*reading);
    }
  } else if (const std::optional<PrinterSnapshot> reading = Read(options_.withSupplies)) {
    Note(*reading);
  }

  // EndJob stands first because || would skip it when overlapped_ is already true, and the job
  // would stay open in the shared count.
  const bool overlapped = printer_->EndJob(jobNumber_) || overlapped_;
  report.last = last_;
  // A settled value implies that the first reading had a counter. The >= test comes before the
  // subtraction, which is unsigned and would wrap to a huge number.
  if (settled && !overlapped && *settled >= *first_->pageCount &&
      *settled - *first_->pageCount <= kMostPagesPerJob) {
    report.pages = *settled - *first_->pageCount;
  }
  return report;
}

}  // namespace kvspl
