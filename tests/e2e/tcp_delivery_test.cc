// Jobs to a network printer through the whole agent: `kvspl submit` plays the driver, a loopback
// TestPrinter the printer.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Ending = TestPrinter::Ending;

// How long a test gives a job that must not end to show that it does not. A correct agent never
// ends it there, so a busy machine can only make the check weaker, never fail it.
constexpr auto kStandStill = milliseconds(500);

// A started agent, ready, with its files in its sandbox.
class TcpDeliveryTest : public testing::Test {
 protected:
  void StartAgent() {
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  // Writes `data` as a print file of the sandbox and returns its path.
  std::filesystem::path DataFile(const std::string& name, const std::string& data) {
    const auto path = agent_.root() / name;
    WriteFile(path, data);
    return path;
  }

  // `kvspl submit` of a job named `name` for `destination`, with further options; returns once
  // both files are written.
  void Submit(const std::string& name, const std::string& destination,
              const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {KvsplPath(),
                                     "submit",
                                     agent_.spool_dir().string(),
                                     "--name",
                                     name,
                                     "--port-type",
                                     "raw",
                                     "--destination",
                                     destination};
    if (destination.empty()) argv.push_back("--force");  // a job for no printer, on purpose
    argv.insert(argv.end(), more.begin(), more.end());
    const ProgramResult result = RunProgram(argv);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  std::filesystem::path Ticket(const std::string& name) const {
    return agent_.spool_dir() / (name + ".TKT");
  }
  std::filesystem::path PrintFile(const std::string& name) const {
    return agent_.spool_dir() / (name + ".PRN");
  }
  // The job's files are gone: the job is over.
  bool WaitForJobGone(const std::string& name) {
    return WaitForFileGone(Ticket(name), seconds(60)) &&
           WaitForFileGone(PrintFile(name), seconds(60));
  }

  void TearDown() override {
    if (agent_.pid() > 0) {
      agent_.Terminate();
      EXPECT_EQ(agent_.WaitExit(), 0);
      EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
    }
  }

  AgentProcess agent_;
};

TEST_F(TcpDeliveryTest, ThePrinterGetsExactlyThePrintFileWrittenInBursts) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "files kept" : "files deleted");
    TestPrinter printer;
    agent_.registry().SetDword("DoNotDeleteTavoSpoolFiles", keep ? 1 : 0);
    if (agent_.pid() <= 0) StartAgent();
    const std::string name = keep ? "KEPT" : "GONE";
    const std::string data = RandomBytes(150000, keep);
    // The driver writes the data in bursts with pauses; the agent streams while it writes.
    Submit(name, printer.destination(),
           {DataFile(name + ".bin", data).string(), "--burst", "40000", "--pause", "0.3"});

    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    const auto connection = printer.Connections().at(0);
    EXPECT_TRUE(connection.bytes == data) << connection.bytes.size() << " of " << data.size();
    EXPECT_EQ(connection.ending, Ending::kFin);
    if (keep) {
      // Kept files stay until the agent's cleanup.
      EXPECT_FALSE(WaitForFileGone(Ticket(name), kStandStill));
      EXPECT_EQ(ReadFile(PrintFile(name)), data);
    } else {
      EXPECT_TRUE(WaitForJobGone(name));
    }
    EXPECT_FALSE(printer.WaitForResetAfterEnd(0, kStandStill));
  }
}

// A printer reached through a tunnel or a local proxy takes 64 KiB segments, as large as the
// agent's send buffer can hold: the job still arrives whole and in order.
TEST_F(TcpDeliveryTest, APrinterWithLoopbackSizedSegmentsGetsTheWholeFile) {
  TestPrinter::Options options;
  options.segment_size = 0;
  TestPrinter printer(options);
  StartAgent();
  const std::string data = RandomBytes(16 << 20, true);
  Submit("BIG", printer.destination(), {DataFile("big.bin", data).string()});

  ASSERT_TRUE(printer.WaitForEndedConnections(1, seconds(120)));
  const auto connection = printer.Connections().at(0);
  EXPECT_EQ(connection.bytes.size(), data.size());
  EXPECT_TRUE(connection.bytes == data);
  EXPECT_EQ(connection.ending, Ending::kFin);
  EXPECT_TRUE(WaitForJobGone("BIG"));
}

TEST_F(TcpDeliveryTest, EmptyAndOneChunkFilesAreDeliveredOnceThePrinterCloses) {
  StartAgent();
  for (const size_t size : {0, 16384}) {
    SCOPED_TRACE(size);
    TestPrinter::Options holding;
    holding.hold_at_end = true;
    TestPrinter printer(holding);
    const std::string name = "JOB" + std::to_string(size);
    const std::string data = RandomBytes(size, 7);
    // The pause is timed from a moment surely before the agent connects: the printer's own
    // `accepted` comes whenever its thread gets to run, which on a busy machine can be well
    // after the connection (and the agent's pause) began.
    const auto before_the_job = Clock::now();
    Submit(name, printer.destination(), {DataFile(name + ".bin", data).string()});

    // The end of the data comes after the follower's 1000 ms end pause, as a half-close.
    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    const auto connection = printer.Connections().at(0);
    EXPECT_TRUE(connection.bytes == data) << connection.bytes.size();
    EXPECT_EQ(connection.ending, Ending::kFin);
    EXPECT_GE(connection.ended - before_the_job, milliseconds(990));
    // The agent waits for the printer to close its side before the job is over.
    EXPECT_FALSE(WaitForFileGone(Ticket(name), kStandStill));
    printer.Release();
    EXPECT_TRUE(WaitForJobGone(name));
    EXPECT_FALSE(printer.Connections().at(0).reset_after_end);
  }
}

TEST_F(TcpDeliveryTest, SlowTalkativePrinterGetsEveryByteOnceInOrder) {
  TestPrinter::Options slow;
  slow.receive_buffer = 2048;
  slow.read_size = 1000;
  slow.pause = milliseconds(5);
  slow.reply_on_connect = "@PJL USTATUS DEVICE\r\n";
  slow.reply_on_data = "ok";
  slow.reply_at_end = std::string(20000, 's');
  TestPrinter printer(slow);
  StartAgent();
  const std::string data = RandomBytes(120000, 3);
  Submit("SLOW", printer.destination(), {DataFile("slow.bin", data).string()});

  ASSERT_TRUE(WaitForJobGone("SLOW"));
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connection = printer.Connections().at(0);
  EXPECT_TRUE(connection.bytes == data) << connection.bytes.size();
  EXPECT_EQ(connection.ending, Ending::kFin);
  EXPECT_FALSE(connection.reset_after_end);
}

TEST_F(TcpDeliveryTest, NoPrinterToTalkToFailsWithoutReadingTheFileAndTheNextJobGoesOut) {
  StartAgent();
  TestPrinter printer;
  const RefusingAddress refusing;
  struct Case {
    const char* name;
    std::string destination;
  };
  for (const Case& c : {Case{"NOWHERE", ""}, Case{"REFUSED", refusing.address()}}) {
    SCOPED_TRACE(c.name);
    {
      // The driver holds the print file to the end: a delivery that followed the file would
      // wait for it, and the job would never end.
      WriterProcess driver(PrintFile(c.name));
      driver.Append("never sent");
      Submit(c.name, c.destination, {"--no-print-file"});
      // A failed delivery's files go as a delivered one's do.
      EXPECT_TRUE(WaitForJobGone(c.name));
    }
    // The device-access lock was given back: the next job goes out.
    const std::string next = std::string(c.name) + "NEXT";
    const std::string data = RandomBytes(30000, 11);
    Submit(next, printer.destination(), {DataFile(next + ".bin", data).string()});
    EXPECT_TRUE(WaitForJobGone(next));
  }
  ASSERT_TRUE(printer.WaitForEndedConnections(2));
  for (const auto& connection : printer.Connections()) {
    EXPECT_TRUE(connection.bytes == RandomBytes(30000, 11));
    EXPECT_EQ(connection.ending, Ending::kFin);
  }
  EXPECT_EQ(printer.Connections().size(), 2u);
}

TEST_F(TcpDeliveryTest, AReadErrorInTheMiddleResetsTheConnection) {
  KVSPL_SKIP_UNDER_WINE("needs setpriv around the agent and the agent's descriptors in /proc");
  // The agent runs without the power to override file permissions (as any user but root does),
  // so a print file made unreadable while it is written cannot be reopened by the follower.
  const std::string setpriv = "/usr/bin/setpriv";
  if (!std::filesystem::exists(setpriv)) GTEST_SKIP() << "needs " << setpriv;
  TestPrinter printer;
  const std::string no_override = "-dac_override,-dac_read_search";
  const auto agent = agent_.Spawn({setpriv, "--inh-caps", no_override, "--bounding-set",
                                   no_override, AgentPath(), agent_.spool_text()});
  ASSERT_EQ(agent_.Spawn({KvsplPath(), "wait-ready", "--timeout", "60"})->WaitExit(), 0);

  WriterProcess driver(PrintFile("BROKEN"));
  const std::string first = RandomBytes(20000, 5);
  driver.Append(first);
  Submit("BROKEN", printer.destination(), {"--no-print-file"});
  ASSERT_TRUE(printer.WaitForBytes(0, first.size()));
  // The follower has caught up and let go of the file; when more arrives it reopens the file,
  // which now fails, and so does its next read.
  ASSERT_TRUE(WaitUntilClosedBy(agent->pid(), PrintFile("BROKEN")));
  ASSERT_EQ(chmod(PrintFile("BROKEN").c_str(), 0), 0);
  driver.Append("more");

  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  const auto connection = printer.Connections().at(0);
  EXPECT_EQ(connection.ending, Ending::kReset);
  EXPECT_TRUE(connection.bytes == first) << connection.bytes.size();
  EXPECT_TRUE(WaitForJobGone("BROKEN"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->WaitExit(), 0);
  EXPECT_EQ(WithoutJobLog(agent->Stderr()), "");
  const auto lines = JobLogLines(agent->Stderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ending=failed "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" bytes=20000 "), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" cause=\"print file could not be read after 20000 bytes\""))
      << lines[0];
}

TEST_F(TcpDeliveryTest, TwentyJobsAtOnceGoOutOneAfterTheOther) {
  constexpr int kJobs = 20;
  TestPrinter printer;
  StartAgent();
  std::vector<std::string> files;
  std::vector<std::unique_ptr<ChildProcess>> drivers;
  for (int i = 0; i < kJobs; ++i) {
    const std::string name = "JOB" + std::to_string(i);
    files.push_back(RandomBytes(20000 + 997 * i, 100 + i));
    drivers.push_back(agent_.Spawn({KvsplPath(), "submit", agent_.spool_dir().string(),
                                    DataFile(name + ".bin", files.back()).string(), "--name", name,
                                    "--port-type", "raw", "--destination", printer.destination()}));
  }
  for (auto& driver : drivers) EXPECT_EQ(driver->WaitExit(), 0) << driver->Stderr();
  for (int i = 0; i < kJobs; ++i) EXPECT_TRUE(WaitForJobGone("JOB" + std::to_string(i)));

  ASSERT_TRUE(printer.WaitForEndedConnections(kJobs));
  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), static_cast<size_t>(kJobs));
  std::vector<bool> delivered(kJobs, false);
  for (size_t i = 0; i < connections.size(); ++i) {
    EXPECT_EQ(connections[i].ending, Ending::kFin) << i;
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
}

TEST_F(TcpDeliveryTest, IPv6LoopbackAndTheNameLocalhostAreDestinations) {
  StartAgent();
  struct Case {
    const char* destination;
    const char* listen;
  };
  int job = 0;
  for (const Case& c : {Case{"::1", "::1"}, Case{"localhost", "127.0.0.1"}}) {
    SCOPED_TRACE(c.destination);
    TestPrinter::Options at;
    at.address = c.listen;
    TestPrinter printer(at);
    const std::string name = "LOOP" + std::to_string(++job);
    const std::string data = RandomBytes(50000, job);
    Submit(name, c.destination, {DataFile(name + ".bin", data).string()});
    EXPECT_TRUE(WaitForJobGone(name));
    ASSERT_TRUE(printer.WaitForEndedConnections(1));
    EXPECT_TRUE(printer.Connections().at(0).bytes == data);
    EXPECT_EQ(printer.Connections().at(0).ending, Ending::kFin);
  }
}

}  // namespace
}  // namespace kvspl::test
