// Every job accounted for, through the whole agent: tickets that arrive faster than one change
// notification holds, names that are not UTF-8, a second agent under another spelling of the
// directory, and what the agent holds once its jobs have ended.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "support/agent_process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A ticket for `port_type` and `destination`, written as a driver does once its print file is
// complete: the print file first, then the ticket.
void DropJob(const std::filesystem::path& spool, const std::string& name, uint32_t port_type,
             const std::string& destination, const std::string& data) {
  JobTicketFields fields;
  fields.PortType = port_type;
  fields.PrinterName = u"Office";
  fields.Destination = CKString::FromUtf8(destination).str();
  fields.DocumentName = u"burst.pdf";
  WriteFile(spool / (name + ".PRN"), data);
  WriteFile(spool / (name + ".TKT"), EncodeJobTicket(fields));
}

// A number from the agent's /proc/PID/status ("Threads:"), or -1.
int StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoi(line.substr(field.size() + 1));
  }
  return -1;
}

int Mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// The agent's mappings once they have stopped changing for a second: a thread that has ended is
// gone from the kernel's list at once, but its stack stays mapped until the agent joins it.
int SettledMappings(pid_t pid) {
  int last = Mappings(pid);
  auto stable_since = Clock::now();
  const auto deadline = Clock::now() + seconds(30);
  while (Clock::now() < deadline && Clock::now() - stable_since < seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = Mappings(pid);
    if (now != last) stable_since = Clock::now();
    last = now;
  }
  return last;
}

// The threads of an agent with no job: its main thread, and under ThreadSanitizer the
// sanitizer's own background thread, which starts with the first job.
#if defined(__SANITIZE_THREAD__)
constexpr int kIdleThreads = 2;
#else
constexpr int kIdleThreads = 1;
#endif

// Polls until the agent runs no job thread any more; false after a generous bound.
bool WaitForNoJobThread(pid_t pid) {
  const auto deadline = Clock::now() + seconds(60);
  while (Clock::now() < deadline) {
    if (StatusField(pid, "Threads") <= kIdleThreads) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// How many job log lines the agent has written per ticket name, for lines with `ending`.
std::map<std::string, int> JobLines(const AgentProcess& agent, const std::string& ending) {
  std::map<std::string, int> lines;
  for (const std::string& line : agent.JobLogLines()) {
    if (line.find(" ending=" + ending + " ") == std::string::npos) continue;
    const size_t name_start = line.find("job ") + 4;
    ++lines[line.substr(name_start, line.find(' ', name_start) - name_start)];
  }
  return lines;
}

TEST(JobAccountingTest, ABurstOfTicketsStartsEachJobOnceAndGivesBackItsThreads) {
  KVSPL_SKIP_UNDER_WINE("threads and mappings are counted in /proc, which shows Wine's own");
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  const pid_t pid = agent.pid();
  ASSERT_EQ(StatusField(pid, "Threads"), 1);
  const int at_start = SettledMappings(pid);

  // Port type 2 has no transport: each job ends as soon as its complete print file is seen, so
  // the tickets come far faster than jobs end.
  const auto burst = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      DropJob(agent.spool_dir(), "JOB" + std::to_string(i), 2, "", "print data");
    }
    ASSERT_TRUE(agent.WaitForJobLogLines(static_cast<size_t>(first + count), seconds(120)));
    ASSERT_TRUE(WaitForNoJobThread(pid)) << StatusField(pid, "Threads") << " threads";
  };
  ASSERT_NO_FATAL_FAILURE(burst(0, 200));
  const int after_first = SettledMappings(pid);
  ASSERT_NO_FATAL_FAILURE(burst(200, 400));
  const int after_second = SettledMappings(pid);

  const auto lines = JobLines(agent, "no-transport");
  EXPECT_EQ(lines.size(), 600u);
  for (const auto& [name, count] : lines) EXPECT_EQ(count, 1) << name << " ran more than once";
  // A thread kept until shutdown would keep its stack: two mappings a job, 800 for the second
  // burst. Joined threads leave only what the allocator keeps for reuse, whatever the number of
  // jobs.
  EXPECT_LE(after_second, after_first + 64) << "at start " << at_start;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The C library keeps a few freed stacks (40 MiB of them) and up to eight heaps per core, two
  // mappings each; the sanitizers' allocators keep more, in their own way.
  const int reuse_bound =
      at_start + 2 * (5 + 8 * static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_LE(after_first, reuse_bound) << "at start " << at_start;
  EXPECT_LE(after_second, reuse_bound)
      << "at start " << at_start << ", after 200 jobs " << after_first;
#endif
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

// Keeps the machine busy while it lives: threads that spin, as other programs do on a loaded
// machine, so that the agent's threads are preempted at every point.
class BusyLoad {
 public:
  explicit BusyLoad(int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Two bursts of USB jobs for a port without a device, so each job ends as soon as its ticket and
// print file are read and its threads start, end and are joined as fast as the agent can, while
// the machine is kept busy. Every ticket gets exactly one job, the agent clears the directory and
// ends normally. (The Windows build once died here in the second burst, its threads' per-thread
// state destroyed in freed memory.)
TEST(JobAccountingTest, TwoBurstsOfUsbJobsUnderLoadAreEachServedOnce) {
  constexpr int kBurst = 300;
  const BusyLoad load(2);
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  for (int first : {0, kBurst}) {
    for (int i = first; i < first + kBurst; ++i) {
      DropJob(agent.spool_dir(), "USB" + std::to_string(i), kPortTypeUsb, "USB001", "data");
    }
    ASSERT_TRUE(agent.WaitForJobLogLines(static_cast<size_t>(first + kBurst), seconds(300)))
        << agent.JobLogLines().size() << " jobs ended";
  }
  const auto lines = JobLines(agent, "failed");
  EXPECT_EQ(lines.size(), static_cast<size_t>(2 * kBurst)) << "each job: no device on USB001";
  for (const auto& [name, count] : lines) EXPECT_EQ(count, 1) << name << " ran more than once";
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.SpoolFiles(), std::vector<std::string>{});
}

TEST(JobAccountingTest, ABurstOfRawJobsReachesThePrinterOnceEachNeverOverlapping) {
  constexpr int kJobs = 25;
  TestPrinter printer;
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  std::vector<std::string> files;
  for (int i = 0; i < kJobs; ++i) files.push_back(RandomBytes(3000 + 131 * i, 500 + i));
  for (int i = 0; i < kJobs; ++i) {
    DropJob(agent.spool_dir(), "RAW" + std::to_string(i), 1, printer.destination(), files[i]);
  }
  ASSERT_TRUE(printer.WaitForEndedConnections(kJobs));
  ASSERT_TRUE(agent.WaitForJobLogLines(kJobs, seconds(120)));
  EXPECT_EQ(JobLines(agent, "delivered").size(), static_cast<size_t>(kJobs));
  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), static_cast<size_t>(kJobs));
  std::vector<bool> delivered(kJobs, false);
  for (size_t i = 0; i < connections.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(connections[i - 1].ended, connections[i].accepted)
          << "connections " << i - 1 << " and " << i << " overlap";
    }
    const auto match = std::find(files.begin(), files.end(), connections[i].bytes);
    ASSERT_NE(match, files.end()) << "connection " << i << " carries no job's file whole";
    const auto job = static_cast<size_t>(match - files.begin());
    EXPECT_FALSE(delivered[job]) << "job " << job << " delivered twice";
    delivered[job] = true;
  }
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(JobAccountingTest, ASecondAgentOnAnotherSpellingOfTheDirectoryEndsAtOnce) {
  TestPrinter printer;
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());

  const std::filesystem::path link = agent.root() / "link";
  std::filesystem::create_directory_symlink(agent.spool_dir(), link);
  const std::string doubled =
      agent.spool_dir().parent_path().string() + "//" + agent.spool_dir().filename().string() + "/";
  for (std::string spelling : {doubled, link.string() + "/"}) {
    if (UnderWine()) spelling = WindowsPath(spelling);
    SCOPED_TRACE(spelling);
    const auto second = agent.Spawn({AgentPath(), spelling});
    EXPECT_EQ(second->WaitExit(seconds(60)), 0);
    EXPECT_NE(second->Stderr().find("another agent already serves " + spelling), std::string::npos)
        << second->Stderr();
  }

  DropJob(agent.spool_dir(), "ONCE", 1, printer.destination(), "delivered once");
  ASSERT_TRUE(WaitForFileGone(agent.spool_dir() / "ONCE.TKT"));
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].bytes, "delivered once");
}

TEST(JobAccountingTest, NamesThatAreNotUtf8AreDelivered) {
  TestPrinter printer;
  AgentProcess agent;
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  const std::string name = "R\xe9sum\xe9";  // Latin-1, as a program in another locale writes it
  DropJob(agent.spool_dir(), name, 1, printer.destination(), "bytes of a Latin-1 job");
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  EXPECT_EQ(printer.Connections()[0].bytes, "bytes of a Latin-1 job");
  EXPECT_TRUE(WaitForFileGone(agent.spool_dir() / (name + ".TKT")));
  EXPECT_FALSE(std::filesystem::exists(agent.spool_dir() / (name + ".PRN")));
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

}  // namespace
}  // namespace kvspl::test
