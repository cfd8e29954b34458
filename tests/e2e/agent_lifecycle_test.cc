// The agent as a whole process: start, the instance guard, the ways it ends, and its cleanup.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kspooler/spool_service.h"
#include "platform/instance_mutex.h"
#include "platform/named_event.h"
#include "platform/posix/object_directory.h"
#include "support/agent_process.h"
#include "support/program.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

// Takes the instance mutex for `text` in the sandbox, as a running agent would hold it.
std::unique_ptr<InstanceMutex> HoldInstance(const AgentProcess& agent, const std::string& text) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  auto held = kvspl::CreateInstanceMutexIn(agent.object_dir().string(),
                                           BuildInstanceMutexName(CKString::FromUtf8(text)),
                                           &status, nullptr);
  EXPECT_EQ(status, InstanceMutex::Status::kOwned);
  return held;
}

InstanceMutex::Status InstanceStatus(const AgentProcess& agent, const std::string& text) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  kvspl::CreateInstanceMutexIn(agent.object_dir().string(),
                               BuildInstanceMutexName(CKString::FromUtf8(text)), &status, nullptr);
  return status;
}

bool ReadyEventSignalled(const AgentProcess& agent) {
  auto event = kvspl::CreateNamedEventIn(agent.object_dir().string(), kReadyEventName, nullptr);
  return event && event->IsSignalled();
}

// The set of signals a process ignores, from /proc.
unsigned long long IgnoredSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// Whether process `pid` still watches `dir`: one of its inotify descriptors names the
// directory's inode. The agent closes its watch as soon as the watch loop ends.
bool StillWatching(pid_t pid, const std::filesystem::path& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  std::ostringstream inode;
  inode << "ino:" << std::hex << st.st_ino << " ";
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("inotify ", 0) == 0 && (line + " ").find(inode.str()) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

bool WaitUntilTheWatchEnds(pid_t pid, const std::filesystem::path& dir) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (StillWatching(pid, dir)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AgentLifecycleTest, ReadyThenEndsWhenSwitchedOffAtTheNextChange) {
  AgentProcess agent;
  WriteFile(agent.spool_dir() / "left.PRN", "");
  WriteFile(agent.spool_dir() / "notes.txt", "");
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  if (!UnderWine()) {
    EXPECT_NE(IgnoredSignals(agent.pid()) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored";
  }

  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_EQ(agent.SpoolFiles(), std::vector<std::string>{"notes.txt"});
  if (!UnderWine()) {
    EXPECT_EQ(InstanceStatus(agent, agent.spool_text()), InstanceMutex::Status::kOwned);
  }
}

TEST(AgentLifecycleTest, TerminationSignalsEndTheWatchThenTheShutdownClears) {
  // Under Wine, SIGINT is Ctrl-C, the one console event a test can deliver; SIGTERM ends a Wine
  // process without a word to it.
  const std::vector<int> signals =
      UnderWine() ? std::vector<int>{SIGINT} : std::vector<int>{SIGTERM, SIGINT};
  for (const int signal_number : signals) {
    SCOPED_TRACE(strsignal(signal_number));
    AgentProcess agent;
    WriteFile(agent.spool_dir() / "left.tkt", "");
    WriteFile(agent.spool_dir() / "notes.txt", "");
    agent.Start();
    ASSERT_TRUE(agent.WaitReady());
    agent.process().Signal(signal_number);
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_EQ(agent.StderrBesidesJobLog(), "");
    // The ticket was there before the first agent of the directory: left alone, and said so.
    const auto lines = agent.JobLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("kvsplTU: job left.tkt ending=abandoned ")) << lines[0];
    EXPECT_EQ(agent.SpoolFiles(), std::vector<std::string>{"notes.txt"});
  }
}

TEST(AgentLifecycleTest, DuplicateStartExitsAtOnceAndTouchesNothing) {
  KVSPL_SKIP_UNDER_WINE(
      "the instance mutex is a Windows object the Linux test cannot hold; "
      "SecondAgentForTheSameTextLeavesTheFirstAlone starts a duplicate there");
  AgentProcess agent;
  WriteFile(agent.spool_dir() / "queued.TKT", "");
  WriteFile(agent.spool_dir() / "queued.PRN", "");
  const auto held = HoldInstance(agent, agent.spool_text());
  agent.Start();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.Stderr(), "");
  EXPECT_EQ(agent.SpoolFiles(), (std::vector<std::string>{"queued.PRN", "queued.TKT"}));
  EXPECT_FALSE(ReadyEventSignalled(agent));
}

TEST(AgentLifecycleTest, SecondAgentForTheSameTextLeavesTheFirstAlone) {
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  WriteFile(agent.spool_dir() / "queued.PRN", "");
  auto second = agent.Spawn({AgentPath(), agent.spool_text()});
  EXPECT_EQ(second->WaitExit(), 0);
  EXPECT_EQ(second->Stderr(), "");
  EXPECT_TRUE(agent.process().Running());
  EXPECT_TRUE(std::filesystem::exists(agent.spool_dir() / "queued.PRN"));
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(AgentLifecycleTest, TextDifferingOnlyInLetterCaseIsAnotherInstance) {
  KVSPL_SKIP_UNDER_WINE("the instance mutex is a Windows object the Linux test cannot hold");
  AgentProcess agent;
  std::filesystem::create_directory(agent.root() / "SPOOL");
  const auto held = HoldInstance(agent, agent.spool_text());
  const std::string shouting = (agent.root() / "SPOOL").string() + "/";
  agent.Start(shouting);
  ASSERT_TRUE(agent.WaitReady());
  agent.Terminate();
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(AgentLifecycleTest, KilledAgentLeavesNoStaleLock) {
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  agent.Kill();
  EXPECT_EQ(agent.WaitExit(), 128 + SIGKILL);

  agent.Start();
  ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
  if (!UnderWine()) {
    EXPECT_EQ(InstanceStatus(agent, agent.spool_text()), InstanceMutex::Status::kAlreadyExists);
  }
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

// The trailing '/' is added before the text names the instance and the files to clear.
TEST(AgentLifecycleTest, MissingTrailingSlashIsAppendedFirst) {
  AgentProcess agent;
  WriteFile(agent.spool_dir() / "left.PRN", "");
  agent.Start(agent.spool_dir().string());
  ASSERT_TRUE(agent.WaitReady());
  if (!UnderWine()) {
    EXPECT_EQ(InstanceStatus(agent, agent.spool_text()), InstanceMutex::Status::kAlreadyExists);
    EXPECT_EQ(InstanceStatus(agent, agent.spool_dir().string()), InstanceMutex::Status::kOwned);
  }
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(agent.spool_dir() / "left.PRN"));
}

TEST(AgentLifecycleTest, MissingDirectoryEndsWithOneLineAndExitCodeZero) {
  AgentProcess agent;
  const std::string missing = (agent.root() / "missing").string() + "/";
  agent.Start(missing);
  EXPECT_EQ(agent.WaitExit(), 0);
  if (UnderWine()) {
    // The reason is the system's own text.
    const std::string said = agent.Stderr();
    EXPECT_EQ(said.rfind("kvsplTU: cannot watch " + WindowsPath(missing) + ": ", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
  } else {
    EXPECT_EQ(agent.Stderr(), "kvsplTU: cannot watch " + missing + ": No such file or directory\n");
  }
  EXPECT_FALSE(std::filesystem::exists(agent.root() / "missing"));
}

TEST(AgentLifecycleTest, DoNotClearTavoSpoolDirectoryKeepsTheFiles) {
  AgentProcess agent;
  agent.registry().SetDword("DoNotClearTavoSpoolDirectory", 1);
  WriteFile(agent.spool_dir() / "left.PRN", "");
  WriteFile(agent.spool_dir() / "left.TKT.tmp", "");
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  agent.Terminate();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.SpoolFiles(), (std::vector<std::string>{"left.PRN", "left.TKT.tmp"}));
}

TEST(AgentLifecycleTest, HelpVersionAndUsage) {
  for (const std::string option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const ProgramResult help = RunProgram({AgentPath(), option});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: kvsplTU SPOOL_DIR/", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "") << "taken for a directory";
  }
  const ProgramResult version = RunProgram({AgentPath(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("kvsplTU ", 0), 0u) << version.out;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {AgentPath()}, {AgentPath(), ""}, {AgentPath(), "/tmp/a/", "/tmp/b/"}}) {
    const ProgramResult usage = RunProgram(argv);
    EXPECT_EQ(usage.exit_code, 0);
    EXPECT_EQ(usage.err.rfind("usage: kvsplTU", 0), 0u) << usage.err;
  }
}

// A job still running when the watch ends keeps the agent until it is done; a ticket written
// meanwhile is never processed and goes with the cleanup, with its line in the job log.
TEST(AgentLifecycleTest, ShutdownWaitsForTheRunningJobAndClearsALateTicket) {
  KVSPL_SKIP_UNDER_WINE(
      "Wine starts the Linux message program without a process handle, so a "
      "box cannot be held open; the watch's end is seen in /proc");
  AgentProcess agent;
  std::filesystem::create_directory(agent.root() / "boxes");
  MessageProgram boxes(agent.root() / "boxes", /*hold=*/true);
  agent.SetEnv("KVSPL_MESSAGE_PROGRAM", boxes.path().string());
  agent.registry().SetDword("ShowMessageForVelloInsteadOfPrinting", 1);
  WriteFile(agent.root() / "data", "print data");
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());

  const auto submit = [&](const std::string& name) {
    return RunProgram({KvsplPath(), "submit", "--force", "--name", name, "--destination",
                       "Hello " + name, agent.spool_text(), (agent.root() / "data").string()});
  };
  ASSERT_EQ(submit("JOB1").exit_code, 0);
  ASSERT_TRUE(boxes.WaitUntilShowing());
  ASSERT_TRUE(StillWatching(agent.pid(), agent.spool_dir()));
  agent.StopBySwitch();
  ASSERT_TRUE(WaitUntilTheWatchEnds(agent.pid(), agent.spool_dir()));
  ASSERT_EQ(submit("LATE").exit_code, 0);
  EXPECT_TRUE(agent.process().Running()) << "the job's box is still open";
  // The directory is cleared only once the job has ended: while its box is open, nothing goes.
  // A shutdown that cleared first would take these within moments of the watch's end.
  EXPECT_FALSE(WaitForFileGone(agent.spool_dir() / "LATE.TKT", std::chrono::seconds(2)));
  EXPECT_EQ(agent.SpoolFiles(),
            (std::vector<std::string>{"JOB1.PRN", "JOB1.TKT", "LATE.PRN", "LATE.TKT"}));

  boxes.Dismiss();
  EXPECT_EQ(agent.WaitExit(), 0);
  ASSERT_EQ(boxes.Calls().size(), 1u);
  EXPECT_EQ(boxes.Calls()[0].text, "Hello JOB1");
  EXPECT_EQ(agent.SpoolFiles(), std::vector<std::string>{});
  // The late ticket went unserved, and the log says so.
  const auto lines = agent.JobLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("kvsplTU: job LATE.TKT ending=abandoned ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" cause=\"removed by the cleanup at shutdown, never served\""))
      << lines[1];
}

// The one test of the real idle time: 60 s without a file-name change end the agent.
TEST(AgentLifecycleTest, SixtySecondsWithoutChangesEndTheAgent) {
  AgentProcess agent;
  WriteFile(agent.spool_dir() / "left.PRN", "");
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  const auto ready = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.WaitExit(std::chrono::seconds(240)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - ready, std::chrono::seconds(59));
  EXPECT_FALSE(std::filesystem::exists(agent.spool_dir() / "left.PRN"));
}

}  // namespace
}  // namespace kvspl::test
