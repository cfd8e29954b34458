#include "kspooler/spool_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/object_directory.h"
#include "support/registry_writer.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

constexpr auto kGenerous = std::chrono::seconds(30);
constexpr int kGenerousMs = 30000;

// What the hand-in job routine saw. The routine is a plain function, so the log is global.
class JobLog {
 public:
  static JobLog& Instance() {
    static JobLog log;
    return log;
  }

  // Forgets earlier jobs; with `hold`, each job waits in its routine until ReleaseAll.
  void Reset(bool hold) {
    std::lock_guard<std::mutex> guard(mutex_);
    paths_.clear();
    locks_.clear();
    hold_ = hold;
    released_ = false;
    after_release_ = nullptr;
  }
  // Runs in every held job right after its release, before the routine returns.
  void AfterRelease(std::function<void()> check) {
    std::lock_guard<std::mutex> guard(mutex_);
    after_release_ = std::move(check);
  }

  void Enter(const JobThreadArgs& args) {
    std::function<void()> check;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      paths_.push_back(args.ticketPath.text().ToUtf8());
      locks_.push_back(args.deviceLock);
      changed_.notify_all();
      if (!hold_) return;
      changed_.wait(guard, [this] { return released_; });
      check = after_release_;
    }
    if (check) check();
  }

  bool WaitForJobs(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, kGenerous, [&] { return paths_.size() >= count; });
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<DeviceLock*> Locks() {
    std::lock_guard<std::mutex> guard(mutex_);
    return locks_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  std::vector<DeviceLock*> locks_;
  bool hold_ = false;
  bool released_ = false;
  std::function<void()> after_release_;
};

unsigned RecordingJob(void* argument) {
  JobLog::Instance().Enter(*static_cast<JobThreadArgs*>(argument));
  return 0;
}

class SpoolServiceTest : public ::testing::Test {
 protected:
  SpoolServiceTest() {
    JobLog::Instance().Reset(false);
    ready_ = kvspl::CreateNamedEventIn(objects_.path().string(), kReadyEventName, nullptr);
  }
  ~SpoolServiceTest() override {
    if (watcher_.joinable()) watcher_.join();
  }

  std::unique_ptr<CSpoolService> NewService(const std::string& text,
                                            std::chrono::milliseconds idle = kIdleTimeout) {
    auto service = std::make_unique<CSpoolService>(CKString::FromUtf8(text), RecordingJob, idle);
    service->OnJobStarted([this](const CKString& path) { started_.push_back(path.ToUtf8()); });
    return service;
  }
  std::unique_ptr<CSpoolService> NewService() { return NewService(spool_.slashed()); }

  // Runs the watch on its own thread and returns once it is armed.
  void Watch(CSpoolService& service) {
    watcher_ = std::thread([&service] { service.WatchSpoolDirectory(); });
    ASSERT_EQ(ready_->Wait(kGenerousMs), NamedEvent::WaitResult::kSignalled);
  }
  // One file-name change in the spool directory, leaving nothing behind.
  void Touch() {
    WriteFile(spool_ / "wake.tmp", "");
    std::filesystem::remove(spool_ / "wake.tmp");
  }
  // Ends the watch the way an operator does: the switch off, then a change.
  void StopWatching() {
    registry_.SetDword("ProcessTavoSpoolFiles", 0);
    Touch();
    watcher_.join();
  }
  // The same for a service running in a child process; expects it to exit with 0.
  void StopWatchingIn(pid_t child) {
    registry_.SetDword("ProcessTavoSpoolFiles", 0);
    Touch();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string InSpool(const std::string& name) const { return spool_.slashed() + name; }

  TempDir spool_;
  TempDir objects_;
  TempDir config_;
  ScopedEnv object_env_{"KVSPL_OBJECT_DIR", objects_.path().string()};
  ScopedEnv registry_env_{"KVSPL_REGISTRY", (config_ / "registry.reg").string()};
  RegistryWriter registry_{config_ / "registry.reg"};
  std::unique_ptr<NamedEvent> ready_;
  std::thread watcher_;
  std::vector<std::string> started_;  // ticket paths in start order; read once the watch ended
};

TEST(BuildInstanceMutexNameTest, SlashesBecomeUnderscoresAndNothingElseChanges) {
  const struct {
    const char16_t* directory;
    const char16_t* name;
  } cases[] = {
      {u"/var/spool/Jobs/", u"7C1D4E90-3A6F-4B28-9E05-D41B7A2C6F83__var_spool_Jobs_"},
      {u"C:\\Spool\\Jobs\\", u"7C1D4E90-3A6F-4B28-9E05-D41B7A2C6F83_C:\\Spool\\Jobs\\"},
      {u"\"/a b/\"", u"7C1D4E90-3A6F-4B28-9E05-D41B7A2C6F83_\"_a b_\""},
      {u"", u"7C1D4E90-3A6F-4B28-9E05-D41B7A2C6F83_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildInstanceMutexName(c.directory).str(), c.name);
  }
}

TEST_F(SpoolServiceTest, StartsOneJobPerAddedTicketInRecordOrder) {
  TempDir elsewhere;
  WriteFile(elsewhere / "JOB5.Tkt", "");
  WriteFile(spool_ / "x.tmp", "");
  auto service = NewService();
  Watch(*service);

  WriteFile(spool_ / "JOB1.tkt", "");
  WriteFile(spool_ / "JOB2.TKT", "");
  WriteFile(spool_ / "JOB3.TKT.tmp", "");
  WriteFile(spool_ / "JOB4.PRN", "");
  std::filesystem::rename(elsewhere / "JOB5.Tkt", spool_ / "JOB5.Tkt");  // moved in: added
  std::filesystem::rename(spool_ / "x.tmp", spool_ / "JOB6.TKT");        // renamed: not added
  std::filesystem::create_directory(spool_ / "JOB7.TKT");                // not a file
  ASSERT_TRUE(JobLog::Instance().WaitForJobs(3));
  StopWatching();

  EXPECT_EQ(started_, (std::vector<std::string>{InSpool("JOB1.tkt"), InSpool("JOB2.TKT"),
                                                InSpool("JOB5.Tkt")}));
  const auto locks = JobLog::Instance().Locks();
  ASSERT_EQ(locks.size(), 3u);
  EXPECT_NE(locks[0], nullptr);
  EXPECT_EQ(locks[1], locks[0]) << "every job gets the one device-access lock";
  EXPECT_EQ(locks[2], locks[0]);
}

TEST_F(SpoolServiceTest, SameNameCreatedDeletedAndCreatedAgainStartsTwoJobs) {
  auto service = NewService();
  Watch(*service);
  WriteFile(spool_ / "AGAIN.TKT", "");
  std::filesystem::remove(spool_ / "AGAIN.TKT");
  WriteFile(spool_ / "AGAIN.TKT", "");
  ASSERT_TRUE(JobLog::Instance().WaitForJobs(2));
  StopWatching();
  EXPECT_EQ(started_, (std::vector<std::string>{InSpool("AGAIN.TKT"), InSpool("AGAIN.TKT")}));
}

// A job routine that reports its ticket on a pipe, for a service in a child process.
int job_pipe = -1;
unsigned PipeJob(void* argument) {
  const std::string line = static_cast<JobThreadArgs*>(argument)->ticketPath.text().ToUtf8() + "\n";
  (void)!write(job_pipe, line.data(), line.size());  // shorter than PIPE_BUF: one piece
  return 0;
}

// Splits what arrives on a pipe into lines. A read may end in the middle of a line (the pipe
// hands over whatever the writers have put in so far), so the partial line is kept for the next
// call rather than dropped or reported as a line of its own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The lines completed within `timeout_ms` (returning as soon as there is at least one), or,
  // with -1, every line up to end of file; a last line without its newline then counts too.
  std::vector<std::string> Read(int timeout_ms) {
    std::vector<std::string> lines;
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, timeout_ms < 0 ? kGenerousMs : timeout_ms) <= 0) break;
      char chunk[4096];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) {
        if (!pending_.empty()) lines.push_back(std::move(pending_));
        pending_.clear();
        break;
      }
      pending_.append(chunk, static_cast<size_t>(got));
      for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
      if (timeout_ms >= 0 && !lines.empty()) break;
    }
    return lines;
  }

 private:
  int fd_;
  std::string pending_;
};

// The service runs in a child that the test stops while it waits, so that the changes queue up
// for a single wake-up: more than one notification buffer holds, or more than the system queues.
class StoppedServiceTest : public SpoolServiceTest {
 protected:
  void StartStopped() {
    int jobs[2];
    ASSERT_EQ(pipe(jobs), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(jobs[0]);
      job_pipe = jobs[1];
      {
        CSpoolService service(CKString::FromUtf8(spool_.slashed()), PipeJob);
        service.WatchSpoolDirectory();
      }
      _exit(0);
    }
    close(jobs[1]);
    jobs_ = jobs[0];
    ASSERT_EQ(ready_->Wait(kGenerousMs), NamedEvent::WaitResult::kSignalled);
    // Armed and nothing has changed since: the child is waiting, or about to, with nothing queued.
    int status = 0;
    ASSERT_EQ(kill(child_, SIGSTOP), 0);
    ASSERT_EQ(waitpid(child_, &status, WUNTRACED), child_);
  }
  // Lets the child go on and collects the jobs it starts until `count` have, or a quiet spell.
  std::vector<std::string> ResumeAndCollect(size_t count) {
    EXPECT_EQ(kill(child_, SIGCONT), 0);
    LineReader reader(jobs_);
    std::vector<std::string> started;
    while (started.size() < count) {
      const auto more = reader.Read(kGenerousMs);
      if (more.empty()) break;
      started.insert(started.end(), more.begin(), more.end());
    }
    StopWatchingIn(child_);
    for (const std::string& line : reader.Read(-1)) started.push_back(line);
    close(jobs_);
    std::sort(started.begin(), started.end());
    return started;
  }

  pid_t child_ = -1;
  int jobs_ = -1;
};

TEST_F(StoppedServiceTest, TicketsBeyondOneBufferEachStartOneJob) {
  ASSERT_NO_FATAL_FAILURE(StartStopped());
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {  // 300 records of 212 bytes: fifteen buffers
    const std::string name = std::string(92, 'a' + i % 26) + std::to_string(100 + i) + ".TKT";
    WriteFile(spool_ / name, "");
    expected.push_back(InSpool(name));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ResumeAndCollect(expected.size()), expected);
}

TEST_F(StoppedServiceTest, ChangesTheSystemLostAreFoundInTheDirectoryOnce) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > 20000) GTEST_SKIP() << "queue limit " << queue_limit;
  WriteFile(spool_ / "before.TKT", "");  // there before the watch: not this agent's job
  ASSERT_NO_FATAL_FAILURE(StartStopped());
  // Tickets reported before the loss, a flood of other names that overflows the system's queue,
  // and tickets whose creation is lost with it; one reported ticket goes again meanwhile.
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    WriteFile(spool_ / ("early" + std::to_string(i) + ".TKT"), "");
    expected.push_back(InSpool("early" + std::to_string(i) + ".TKT"));
  }
  for (int i = 0; i <= queue_limit; ++i) {
    WriteFile(spool_ / ("flood" + std::to_string(i)), "");
    std::filesystem::remove(spool_ / ("flood" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    WriteFile(spool_ / ("lost" + std::to_string(i) + ".TKT"), "");
    expected.push_back(InSpool("lost" + std::to_string(i) + ".TKT"));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ResumeAndCollect(expected.size()), expected)
      << "each ticket that appeared once, and none that was there before the watch";
}

// The joined path holds at most 259 units; the suffix test looks at what is left after the cut.
TEST_F(SpoolServiceTest, JoinedPathIsCutAt259UnitsBeforeTheSuffixTest) {
  const struct {
    size_t directory_units;
    std::u16string name;
    std::u16string expected_tail;  // empty: no job
  } cases[] = {
      {250, u"ABCDE.TKT", u"ABCDE.TKT"},    // exactly 259
      {250, u"ABCDEF.TKT", u""},            // cut to "...ABCDEF.TK"
      {251, u"ABCD.TKT.tmp", u"ABCD.TKT"},  // the cut makes it a ticket
      {300, u"A.TKT", u""},                 // the directory alone fills the buffer
      {1, u"a.tKt", u"a.tKt"},
      {1, u"TKT", u""},  // "/TKT" is not ".TKT"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CKString(std::u16string_view(c.name)).ToUtf8());
    const std::u16string directory = std::u16string(1, u'/').append(c.directory_units - 1, u'd');
    CSpoolService service(CKString(std::u16string_view(directory)), RecordingJob);
    std::vector<CKString> paths;
    service.OnJobStarted([&paths](const CKString& path) { paths.push_back(path); });

    service.DispatchNotification(
        {DirectoryChange::Action::kAdded, CKString(std::u16string_view(c.name))});

    if (c.expected_tail.empty()) {
      EXPECT_TRUE(paths.empty());
    } else {
      ASSERT_EQ(paths.size(), 1u);
      EXPECT_EQ(paths[0].str(), directory + c.expected_tail);
      EXPECT_LE(paths[0].GetLength(), kMaxPathUnits - 1);
    }
  }
}

TEST_F(SpoolServiceTest, SwitchOffEndsTheWatchWithoutStartingTheWakeUpsJobs) {
  auto service = NewService();
  Watch(*service);
  registry_.SetDword("ProcessTavoSpoolFiles", 0);
  WriteFile(spool_ / "LAST.TKT", "");
  watcher_.join();
  EXPECT_TRUE(started_.empty());
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(spool_ / "LAST.TKT")) << "cleared at shutdown";
}

TEST_F(SpoolServiceTest, IdleTimeOutEndsTheWatch) {
  auto service = NewService(spool_.slashed(), std::chrono::milliseconds(200));
  Watch(*service);
  watcher_.join();  // returns by itself
  EXPECT_TRUE(started_.empty());
}

TEST_F(SpoolServiceTest, DirectoryThatCannotBeWatchedEndsTheWatchWithOneLine) {
  const std::string missing = spool_.slashed() + "missing/";
  auto service = NewService(missing);
  ::testing::internal::CaptureStderr();
  service->WatchSpoolDirectory();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvsplTU: cannot watch " + missing + ": No such file or directory\n");
}

// The shutdown waits for every running job before it frees anything or clears the directory;
// a ticket written after the watch has ended is never processed and is removed.
TEST_F(SpoolServiceTest, ShutdownWaitsForRunningJobsThenClearsOnlySpoolFiles) {
  JobLog::Instance().Reset(/*hold=*/true);
  for (const char* name : {"old.tkt", "b.PRN", "c.Prn", "keep.txt", "d.TKT.tmp", "e.prn.bak"}) {
    WriteFile(spool_ / name, "");
  }
  std::filesystem::create_directory(spool_ / "sub");
  WriteFile(spool_ / "sub" / "inner.TKT", "");

  auto service = NewService();
  Watch(*service);
  for (const char* name : {"JOB1.TKT", "JOB2.TKT", "JOB3.TKT"}) WriteFile(spool_ / name, "");
  ASSERT_TRUE(JobLog::Instance().WaitForJobs(3));
  StopWatching();
  WriteFile(spool_ / "late.TKT", "");
  WriteFile(spool_ / "late.PRN", "");

  std::atomic<int> cleared_too_early{0};
  JobLog::Instance().AfterRelease([&] {
    if (!std::filesystem::exists(spool_ / "late.TKT")) ++cleared_too_early;
  });
  std::thread shutdown([&] { service.reset(); });
  JobLog::Instance().ReleaseAll();
  shutdown.join();

  EXPECT_EQ(cleared_too_early, 0);
  EXPECT_EQ(JobLog::Instance().Locks().size(), 3u) << "the late ticket started no job";
  EXPECT_EQ(ListDir(spool_.path()), (std::vector<std::string>{"d.TKT.tmp", "e.prn.bak", "keep.txt",
                                                              "kvsplTU.journal", "sub"}));
  EXPECT_TRUE(std::filesystem::exists(spool_ / "sub" / "inner.TKT"));
}

TEST_F(SpoolServiceTest, DoNotClearTavoSpoolDirectoryDecidesTheCleanup) {
  const struct {
    const char* value;  // the registry line's data, or null for no value at all
    bool cleared;
  } cases[] = {
      {nullptr, true}, {"dword:00000000", true}, {"dword:00000001", false}, {"\"maybe\"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "no value");
    if (c.value) {
      registry_.SetRaw("DoNotClearTavoSpoolDirectory", c.value);
    } else {
      registry_.Remove("DoNotClearTavoSpoolDirectory");
    }
    registry_.SetDword("ProcessTavoSpoolFiles", 1);
    WriteFile(spool_ / "left.TKT", "");
    WriteFile(spool_ / "left.PRN", "");
    auto service = NewService(spool_.slashed(), std::chrono::milliseconds(1));
    service->WatchSpoolDirectory();  // times out at once
    service.reset();
    EXPECT_EQ(std::filesystem::exists(spool_ / "left.TKT"), !c.cleared);
    EXPECT_EQ(std::filesystem::exists(spool_ / "left.PRN"), !c.cleared);
  }
}

TEST_F(SpoolServiceTest, ClearsWithoutARegistryFile) {
  std::filesystem::remove(registry_.file());
  WriteFile(spool_ / "left.TKT", "");
  auto service = NewService(spool_.slashed(), std::chrono::milliseconds(1));
  service->WatchSpoolDirectory();
  service.reset();
  EXPECT_FALSE(std::filesystem::exists(spool_ / "left.TKT"));
}

TEST_F(SpoolServiceTest, SecondServiceForTheSameTextExitsAtOnceTouchingNothing) {
  WriteFile(spool_ / "queued.TKT", "");
  WriteFile(spool_ / "queued.PRN", "");
  auto first = NewService();
  EXPECT_EXIT(
      {
        CSpoolService second(CKString::FromUtf8(spool_.slashed()), RecordingJob);
        _exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(spool_ / "queued.TKT"));
  EXPECT_TRUE(std::filesystem::exists(spool_ / "queued.PRN"));
  EXPECT_FALSE(ready_->IsSignalled());

  // Texts are compared with letter case: another spelling is another instance.
  std::string shouting = spool_.slashed();
  for (char& c : shouting) c = static_cast<char>(toupper(c));
  auto other = NewService(shouting);
  EXPECT_TRUE(std::filesystem::exists(spool_ / "queued.TKT"));
}

}  // namespace
}  // namespace kvspl::test
