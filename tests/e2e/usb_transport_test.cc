// USB jobs through the whole agent: kvspl submit drops a job, the agent delivers it to a FIFO
// that stands in for the printer-class device lp0 (port USB001) in the sandbox's device
// directory.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/fifo_printer.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using std::chrono::seconds;

const std::string kEndOfJob = "\x04";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The kvspl submit command line of a USB job named `name` with the print data of `data_file`.
std::vector<std::string> SubmitUsb(const AgentProcess& agent, const std::string& name,
                                   const std::filesystem::path& data_file,
                                   const std::string& port = "USB001",
                                   std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {
      KvsplPath(),     "submit", agent.spool_text(), data_file.string(),
      "--name",        name,     "--port-type",      "usb",
      "--destination", port};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

class UsbTransportTest : public testing::Test {
 protected:
  UsbTransportTest() : printer_(agent_.usb_dir()) {}

  void SetUp() override {
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  void TearDown() override {
    agent_.StopBySwitch();
    EXPECT_EQ(agent_.WaitExit(), 0);
    EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  }

  // Submits a job and waits until kvspl has written both files.
  void Submit(const std::string& name, const std::string& data, std::vector<std::string> more = {},
              const std::string& port = "USB001") {
    const auto data_file = agent_.root() / (name + ".data");
    WriteFile(data_file, data);
    const ProgramResult submitted = RunProgram(SubmitUsb(agent_, name, data_file, port, more));
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  }

  // Waits until the agent has finished the job `name`: it deletes both files afterwards.
  void WaitForJobEnd(const std::string& name) {
    EXPECT_TRUE(WaitForFileGone(agent_.spool_dir() / (name + ".TKT"))) << name << " never ended";
  }

  AgentProcess agent_;
  FifoPrinter printer_;
};

TEST_F(UsbTransportTest, EmptyPrintFilesAreFramedByEndOfJobBytes) {
  Submit("J1", "");
  ASSERT_TRUE(printer_.WaitForSessions(1));
  EXPECT_EQ(printer_.Sessions()[0], kEndOfJob);
  WaitForJobEnd("J1");

  Submit("J2", "", {"--send-end-of-job-byte", "1"});
  ASSERT_TRUE(printer_.WaitForSessions(2));
  EXPECT_EQ(printer_.Sessions()[1], kEndOfJob + kEndOfJob);
  WaitForJobEnd("J2");
}

TEST_F(UsbTransportTest, PrintDataArrivesInOrderWhileTheDriverStillWrites) {
  const std::string data = Pattern(10000);
  Submit("J1", data);
  ASSERT_TRUE(printer_.WaitForSessions(1));
  EXPECT_TRUE(printer_.Sessions()[0] == kEndOfJob + data);
  WaitForJobEnd("J1");

  // The driver writes in bursts and then keeps the file open: everything it wrote reaches the
  // printer before it lets go, and the job ends once it has.
  const auto data_file = agent_.root() / "J2.data";
  WriteFile(data_file, data);
  auto driver =
      agent_.Spawn(SubmitUsb(agent_, "J2", data_file, "USB001",
                             {"--burst", "3000", "--pause", "0.2", "--print-hold", "600"}));
  ASSERT_TRUE(printer_.WaitForCurrentBytes(1 + data.size()));
  EXPECT_TRUE(driver->Running()) << "the driver let go before the data was seen: "
                                 << driver->Stderr();
  driver->Signal(SIGKILL);  // closes the print file, as a driver that has finished
  driver->WaitExit();
  ASSERT_TRUE(printer_.WaitForSessions(2));
  EXPECT_TRUE(printer_.Sessions()[1] == kEndOfJob + data);
  WaitForJobEnd("J2");
}

TEST_F(UsbTransportTest, PortsThatNameNoPrinterFailAtOnceAndFreeTheLock) {
  // Each driver keeps its print file open for ten minutes: a transport that opened it would
  // follow it that long and hold the device-access lock meanwhile.
  const std::vector<std::string> ports = {"USB002", "LPT1:", "../lp0", "/dev/usb/lp0", ""};
  std::vector<std::unique_ptr<ChildProcess>> drivers;
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string name = "BAD" + std::to_string(i);
    WriteFile(agent_.root() / (name + ".data"), "data that never goes anywhere");
    drivers.push_back(agent_.Spawn(SubmitUsb(agent_, name, agent_.root() / (name + ".data"),
                                             ports[i], {"--print-hold", "600"})));
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE("port \"" + ports[i] + "\"");
    WaitForJobEnd("BAD" + std::to_string(i));
  }

  Submit("GOOD", "good");
  ASSERT_TRUE(printer_.WaitForSessions(1));
  EXPECT_EQ(printer_.Sessions(), std::vector<std::string>{kEndOfJob + "good"});
  WaitForJobEnd("GOOD");
  EXPECT_EQ(ListDir(agent_.usb_dir()), std::vector<std::string>{"lp0"});
}

TEST_F(UsbTransportTest, APrinterThatGoesAwayMidJobEndsThatJobOnly) {
  KVSPL_SKIP_UNDER_WINE(
      "a write to a FIFO whose reader has gone stays pending for ever under "
      "Wine (Linux fails it at once), so a FIFO cannot play an unplugged printer");
  printer_.HangUpAfter(1 + 4096);
  const std::string data = Pattern(200000);  // far more than the FIFO holds
  Submit("J1", data);
  ASSERT_TRUE(printer_.WaitForSessions(1));
  EXPECT_TRUE(printer_.Sessions()[0] == kEndOfJob + data.substr(0, 4096));
  WaitForJobEnd("J1");
  EXPECT_TRUE(agent_.process().Running());

  printer_.SetMode(FifoPrinter::Mode::kReading);
  Submit("J2", "the next job");
  ASSERT_TRUE(printer_.WaitForSessions(2));
  EXPECT_EQ(printer_.Sessions()[1], kEndOfJob + "the next job");
  WaitForJobEnd("J2");
}

}  // namespace
}  // namespace kvspl::test
