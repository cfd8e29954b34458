// PrinterWatch: follows one printer across one job, beside the delivery, so that the job's log and
// its CUPS queue learn what the printer itself says: its condition while the job runs and at its
// end, and how many pages it printed for the job.
//
//   PrinterWatch watch(key, query, timing, {.countPages = true}, notice);
//   watch.Start();                      // the first reading runs at once, on a thread of its own
//   ... deliver the job ...
//   PrinterWatchReport report = watch.Finish(delivered);
//
// Start begins the first reading (with the supplies, when asked for) on the watch's own thread,
// so the delivery connects and sends meanwhile and never waits for it; the thread then reads the
// printer again every poll interval until Finish. Finish stops the polls, waits for a reading
// still under way (each one is bounded by its query), and takes the last readings on the
// caller's thread:
//   - when the data was delivered and pages are counted, it reads every idle-poll interval until
//     the page counter has settled: two readings in a row that say idle (or, from a printer that
//     does not tell, say nothing of it) with the same counter. The difference from the first
//     reading's counter is the job's pages, unless the counter went backwards, grew by more than
//     kMostPagesPerJob, did not settle within the idle bound, or another job's watch on the same
//     printer overlapped this one in this process (its pages would be counted too);
//   - otherwise one reading tells the condition at the end.
// A printer that did not answer the first reading is not asked again by this watch.
//
// The notice is told every reading whose conditions differ from those of the reading told
// before, the first reading always; it runs on the watch's thread while the job runs and on
// Finish's caller after.
//
// All watches of a process share, per printer key (its address and port), what keeps a printer
// from being asked too much: at most one reading of it is under way at any time (a watch that
// wants one meanwhile waits for that one and takes its result), and a printer that did not answer
// is not asked again for the silent time: readings of it then give nothing at once.

#ifndef KVSPL_KVCOMS_PRINTER_WATCH_H_
#define KVSPL_KVCOMS_PRINTER_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kvcoms/printer_mib.h"

namespace kvspl {

// One reading of the printer, bounded: a snapshot, or nothing when it did not answer.
// `withSupplies`: the supplies table too.
using PrinterQuery = std::function<std::optional<PrinterSnapshot>(bool withSupplies)>;

// Told a reading whose conditions changed; `first` for the watch's first reading.
using PrinterReadingNotice = std::function<void(const PrinterSnapshot& reading, bool first)>;

struct PrinterWatchTiming {
  std::chrono::milliseconds pollInterval{5000};  // between readings while the job runs
  std::chrono::milliseconds idleWait{60000};     // longest wait for the counter to settle
  std::chrono::milliseconds idlePoll{1000};      // between readings in that wait
  std::chrono::milliseconds silentFor{300000};   // how long a silent printer is not asked
};

struct PrinterWatchOptions {
  bool countPages = false;    // the printer has a page counter worth waiting for
  bool withSupplies = false;  // read the supplies at the first and the last reading
};

struct PrinterWatchReport {
  bool answered = false;                // the first reading had an answer
  std::optional<PrinterSnapshot> last;  // the last reading that had one
  std::optional<uint64_t> pages;
};

// A counter that grows by more in one job was reset, replaced or misread.
inline constexpr uint64_t kMostPagesPerJob = 100000;

class PrinterWatch {
 public:
  PrinterWatch(std::string printerKey, PrinterQuery query, PrinterWatchTiming timing,
               PrinterWatchOptions options, PrinterReadingNotice notice);
  // Stops the thread, waiting for a reading under way, if Finish was not called.
  ~PrinterWatch();
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  void Start();
  // `delivered`: the printer took the whole job, so its pages are worth counting.
  PrinterWatchReport Finish(bool delivered);

  // The printer keys' shared state (see above) is kept for the life of the process; a test that
  // reuses a key starts afresh with this.
  static void ForgetPrinters();

 private:
  class Printer;

  void Run();
  std::optional<PrinterSnapshot> Read(bool withSupplies);
  // Tells the notice of `reading` when its conditions changed.
  void Note(const PrinterSnapshot& reading);
  void Stop();

  std::shared_ptr<Printer> printer_;
  PrinterQuery query_;
  PrinterWatchTiming timing_;
  PrinterWatchOptions options_;
  PrinterReadingNotice notice_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool started_ = false;
  bool finished_ = false;
  uint64_t jobNumber_ = 0;  // this watch among the printer's, for the overlap test
  bool overlapped_ = false;
  std::optional<PrinterSnapshot> first_;
  std::optional<PrinterSnapshot> last_;
  std::optional<PrinterConditions> told_;
  std::thread thread_;
};

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_PRINTER_WATCH_H_
