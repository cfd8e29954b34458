// The spool service on Windows: tickets reported by the directory watch start one job each, and
// when the system loses records (a 0-byte completion) the service finds the lost tickets in the
// directory, each exactly once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/spool_service.h"
#include "platform/named_event.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

constexpr int kGenerousMs = 60000;

// The jobs the service started, and a way to hold its watching thread inside the observer so
// that changes pile up in the system meanwhile.
class StartedJobs {
 public:
  // Tickets whose name starts with this only show that the watch is armed; they are counted apart.
  static constexpr const char* kProbe = "armed-probe";

  void Record(const CKString& path) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (path.ToUtf8().find(kProbe) != std::string::npos) {
      ++probes_;
      changed_.notify_all();
      return;
    }
    paths_.push_back(path.ToUtf8());
    changed_.notify_all();
    changed_.wait(guard, [this] { return !holding_; });
  }
  void Hold() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(kGenerousMs),
                             [&] { return paths_.size() >= count; });
  }
  // Whether a probe has started a job, waiting a little for it.
  bool ProbeStarted() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(200), [&] { return probes_ > 0; });
  }
  std::vector<std::string> Sorted() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> sorted = paths_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  int probes_ = 0;
  bool holding_ = false;
};

unsigned QuietJob(void*) { return 0; }

class SpoolServiceWin32Test : public ::testing::Test {
 protected:
  // The directory text as a driver passes it on Windows: backslashes and a final one.
  std::string Text() const {
    std::string text = spool_.path().string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text + "\\";
  }
  std::string InSpool(const std::string& name) const { return Text() + name; }

  // Runs the watch on its own thread, ending it after `idle` without changes; returns once the
  // watch is armed. The ready event is shared with every agent of the machine (other tests
  // running at the same time among them), so only a ticket of this test that starts a job shows
  // that this watch is armed: one written earlier never does.
  void Watch(std::chrono::milliseconds idle) {
    service_ = std::make_unique<CSpoolService>(CKString::FromUtf8(Text()), QuietJob, idle);
    service_->OnJobStarted([this](const CKString& path) { jobs_.Record(path); });
    watcher_ = std::thread([this] { service_->WatchSpoolDirectory(); });
    ASSERT_EQ(ready_->Wait(kGenerousMs), NamedEvent::WaitResult::kSignalled);
    for (int probe = 0;; ++probe) {
      ASSERT_LT(probe, 1500) << "the watch never started a job";
      WriteFile(spool_ / (std::string(StartedJobs::kProbe) + std::to_string(probe) + ".TKT"), "");
      if (jobs_.ProbeStarted()) break;
    }
  }
  void TearDown() override {
    jobs_.Release();
    if (watcher_.joinable()) watcher_.join();
    service_.reset();
  }

  TempDir spool_;
  std::unique_ptr<NamedEvent> ready_ = NamedEvent::Create(kReadyEventName);
  StartedJobs jobs_;
  std::unique_ptr<CSpoolService> service_;
  std::thread watcher_;
};

TEST_F(SpoolServiceWin32Test, LostRecordsAreFoundInTheDirectoryOnce) {
  ASSERT_NE(ready_, nullptr);
  WriteFile(spool_ / "before.TKT", "");  // there before the watch: not this agent's job
  ASSERT_NO_FATAL_FAILURE(Watch(std::chrono::seconds(3)));

  // The first job holds the watching thread while 120 long names arrive: far more records than
  // the service's 4096-byte buffer takes, so the system reports the loss with a 0-byte completion.
  jobs_.Hold();
  WriteFile(spool_ / "first.TKT", "");
  ASSERT_TRUE(jobs_.WaitFor(1));
  std::vector<std::string> expected = {InSpool("first.TKT")};
  for (int i = 0; i < 120; ++i) {
    const std::string name =
        std::string(60, static_cast<char>('a' + i % 26)) + std::to_string(100 + i) + ".TKT";
    WriteFile(spool_ / name, "");
    expected.push_back(InSpool(name));
  }
  jobs_.Release();
  ASSERT_TRUE(jobs_.WaitFor(expected.size()));
  watcher_.join();  // the idle time-out ends the watch

  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(jobs_.Sorted(), expected)
      << "each ticket that appeared once, and none that was there before the watch";
}

}  // namespace
}  // namespace kvspl::test
