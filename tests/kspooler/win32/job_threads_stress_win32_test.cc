// Job threads under stress on Windows: hundreds of short jobs started and joined while the watch
// goes on, with the machine kept busy by threads that allocate and check records of their own.
// Each job uses what a job keeps per thread (its texts, its execution context) and ends at once,
// so threads start, end and are joined far more often than in a real burst. Per-thread state that
// outlives its storage shows here as a busy thread's record changed under it, a damaged heap, a
// fault or a hang.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/spool_service.h"
#include "kvutil/execution_context.h"
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

constexpr int kJobs = 500;
constexpr int kBusyThreads = 2;
constexpr auto kGenerous = std::chrono::minutes(5);

std::atomic<int> jobs_done{0};

// A job's use of its thread's own state, then its end.
unsigned JobUsingItsThreadState(void*) {
  TextResourceLoader::Initialize(nullptr, false);
  ScopedExecutionContext context(u"stress job");
  const bool ok = !TextResourceLoader::LoadStringW(kTextCloudPrintTitle).IsEmpty() &&
                  !TextResourceLoader::IsRightToLeftLanguage() &&
                  !UtilitiesDllPerThreadStorage::GetExecutionContextStack().IsEmpty();
  if (ok) jobs_done.fetch_add(1);
  return 0;
}

// Keeps a core busy making and dropping records that only it touches, each checked as it goes.
class BusyThread {
 public:
  explicit BusyThread(int id)
      : record_(u"Z:\\spool\\busy-" + std::u16string(1, static_cast<char16_t>(u'A' + id)) +
                u"-a-ticket-name-long-enough-for-the-heap.TKT"),
        thread_([this] { Run(); }) {}
  ~BusyThread() { Stop(); }

  // Ends the thread; the number of records found changed.
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return damaged_;
  }

 private:
  void Run() {
    std::list<std::u16string> records;
    while (!stop_) {
      records.push_back(record_);
      if (records.size() > 64) {
        if (records.front() != record_) ++damaged_;
        records.pop_front();
      }
    }
    for (const auto& record : records) {
      if (record != record_) ++damaged_;
    }
  }

  const std::u16string record_;
  std::atomic<bool> stop_{false};
  long damaged_ = 0;
  std::thread thread_;
};

// The ticket names the service started jobs for.
class StartedJobs {
 public:
  void Record(const CKString& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_[path.ToUtf8()];
    changed_.notify_all();
  }
  bool WaitFor(const std::string& path) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(200),
                             [&] { return count_.count(path) != 0; });
  }
  bool WaitForAll(const std::vector<std::string>& paths) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, kGenerous, [&] {
      for (const auto& path : paths) {
        if (count_.count(path) == 0) return false;
      }
      return true;
    });
  }
  std::map<std::string, int> Counts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> count_;
};

TEST(JobThreadsStressWin32Test, HundredsOfShortJobsWhileTheMachineIsBusy) {
  TempDir spool;
  std::string text = spool.path().string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  text += "\\";

  StartedJobs started;
  auto service = std::make_unique<CSpoolService>(CKString::FromUtf8(text), JobUsingItsThreadState,
                                                 std::chrono::seconds(2));
  service->OnJobStarted([&](const CKString& path) { started.Record(path); });
  std::thread watcher([&] { service->WatchSpoolDirectory(); });

  // The ready event is shared with every agent of the machine, so the watch is known to be armed
  // once a ticket of this test starts a job: a ticket written earlier never does.
  for (int probe = 0;; ++probe) {
    ASSERT_LT(probe, 1500) << "the watch never started a job";
    const std::string name = "probe" + std::to_string(probe) + ".TKT";
    WriteFile(spool / name, "");
    if (started.WaitFor(text + name)) break;
  }
  const int probes_done = jobs_done.load();

  std::vector<std::unique_ptr<BusyThread>> busy;
  for (int i = 0; i < kBusyThreads; ++i) busy.push_back(std::make_unique<BusyThread>(i));
  std::vector<std::string> tickets;
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = "JOB" + std::to_string(i) + ".TKT";
    WriteFile(spool / name, "");
    tickets.push_back(text + name);
  }
  ASSERT_TRUE(started.WaitForAll(tickets));
  watcher.join();   // the idle time-out ends the watch
  service.reset();  // and the shutdown waits for every job
  long damaged = 0;
  for (auto& thread : busy) damaged += thread->Stop();

  EXPECT_EQ(damaged, 0) << "records of the busy threads were changed by someone else";
  EXPECT_EQ(_heapchk(), _HEAPOK) << "the heap is damaged";
  EXPECT_GE(jobs_done.load() - probes_done, kJobs) << "every job ran to its end";
  const auto counts = started.Counts();
  for (const auto& ticket : tickets) {
    const auto found = counts.find(ticket);
    ASSERT_NE(found, counts.end()) << ticket;
    EXPECT_EQ(found->second, 1) << ticket << " started more than once";
  }
}

}  // namespace
}  // namespace kvspl::test
