// Jobs the printer confirms through the printer job language, through the whole agent: network
// printers on loopback and USB printers on pseudo-terminals that speak the language, each
// playing one printer of the kind the field has (one that confirms with its page count, one
// cancelled at its panel, one that never answers, one that closes after the data, one that
// floods its back channel, one that answers for another job), and an agent killed while it
// awaits the printer's word.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/journal_format.h"
#include "support/agent_process.h"
#include "support/pjl_printer.h"
#include "support/program.h"
#include "support/pty_printer.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The bound on the wait for a printer that never speaks: every such case waits it out.
constexpr uint32_t kConfirmBoundSeconds = 3;

std::string PrintData(size_t size, uint32_t seed) { return RandomBytes(size, seed); }

struct Case {
  const char* what;
  PjlPrinter printer;
  const char* ending;
  bool confirmed;
  std::optional<int> pages = std::nullopt;
  const char* cause = nullptr;
};

const Case kCases[] = {
    {"confirms with its page count", PjlPrinter::kConfirms, "delivered", true, kPjlPages},
    {"cancelled at its panel", PjlPrinter::kCancels, "failed", false, std::nullopt,
     "cancelled at the printer (USER_CANCELED)"},
    {"never answers", PjlPrinter::kSilent, "delivered", false},
    {"closes after the data", PjlPrinter::kClosesAfterData, "delivered", false},
    {"floods its back channel", PjlPrinter::kFloods, "delivered", false},
    {"answers for another job", PjlPrinter::kAnswersAnotherName, "delivered", false},
};

// The job log line of ticket `name` among `lines`, or an empty text.
std::string LineOf(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    if (line.starts_with("kvsplTU: job " + name + " ")) return line;
  }
  return "";
}

void ExpectLine(const std::string& line, const Case& c) {
  EXPECT_NE(line.find(std::string(" ending=") + c.ending + " "), std::string::npos) << line;
  EXPECT_NE(line.find(c.confirmed ? " confirmed=1" : " confirmed=0"), std::string::npos) << line;
  if (c.pages) {
    EXPECT_NE(line.find(" pages=" + std::to_string(*c.pages)), std::string::npos) << line;
  } else {
    EXPECT_EQ(line.find(" pages="), std::string::npos) << line;
  }
  if (c.cause) {
    EXPECT_NE(line.find(std::string(" cause=\"") + c.cause + "\""), std::string::npos) << line;
  }
}

class PjlConfirmationTest : public testing::Test {
 protected:
  void SetUp() override {
    // The printers that are to confirm: each case's printer is named after it.
    for (size_t i = 0; i < std::size(kCases); ++i) ConfirmOn(PrinterName(i));
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  void TearDown() override {
    agent_.StopBySwitch();
    EXPECT_EQ(agent_.WaitExit(), 0);
    EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  }

  static std::string PrinterName(size_t index) { return "Confirming" + std::to_string(index); }

  void ConfirmOn(const std::string& printer, uint32_t bound = kConfirmBoundSeconds) {
    agent_.registry().SetDword("ConfirmWithPjl", 1, "Printers\\" + printer);
    agent_.registry().SetDword("PjlConfirmTimeoutSeconds", bound, "Printers\\" + printer);
  }

  // Submits job `name` of `data` for `printer` at `destination` on `port`.
  void Submit(const std::string& name, const std::string& port, const std::string& destination,
              const std::string& printer, const std::string& data,
              std::vector<std::string> more = {}) {
    more.insert(more.begin(),
                {"--port-type", port, "--destination", destination, "--printer", printer});
    const ProgramResult submitted = SubmitJob(agent_, name, data, more);
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  }

  AgentProcess agent_;
};

TEST_F(PjlConfirmationTest, NetworkPrintersConfirmCancelOrLeaveTheJobUnconfirmed) {
  std::vector<std::unique_ptr<TestPrinter>> printers;
  std::vector<std::string> data;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    printers.push_back(std::make_unique<TestPrinter>(PjlNetworkPrinter(kCases[i].printer)));
    data.push_back(PrintData(20000 + i, static_cast<uint32_t>(i)));
    Submit(std::string("J").append(std::to_string(i)), "raw", printers[i]->destination(),
           PrinterName(i), data[i]);
  }
  // The same without the setting: the printer gets the print file as it is, and the job nothing
  // of a confirmation.
  TestPrinter plain;
  const std::string plain_data = "\x1b%-12345X@PJL JOB\r\na driver's own job\x1b%-12345X";
  Submit("PLAIN", "raw", plain.destination(), "Plain", plain_data);
  // A ticket of the CUPS backend's confirm=pjl asks for it whatever the printer's settings.
  TestPrinter asked(PjlNetworkPrinter(PjlPrinter::kConfirms));
  Submit("ASKED", "raw", asked.destination(), "Plain", "asked by the ticket", {"--confirm", "pjl"});

  ASSERT_TRUE(agent_.WaitForJobLogLines(std::size(kCases) + 2, seconds(120))) << agent_.Stderr();
  const std::vector<std::string> lines = agent_.JobLogLines();
  std::set<std::string> names;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    ExpectLine(LineOf(lines, std::string("J").append(std::to_string(i)).append(".TKT")), kCases[i]);
    ASSERT_TRUE(printers[i]->WaitForEndedConnections(1));
    const auto connections = printers[i]->Connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].ending, TestPrinter::Ending::kFin);
    // The print file goes in unchanged, between the job's own header and trailer.
    EXPECT_TRUE(PjlPrintData(connections[0].bytes) == data[i]);
    const auto name = PjlJobName(connections[0].bytes);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"), std::string::npos)
        << *name;
    names.insert(*name);
  }
  EXPECT_EQ(names.size(), std::size(kCases)) << "every job has a name of its own";

  const std::string plain_line = LineOf(lines, "PLAIN.TKT");
  EXPECT_NE(plain_line.find(" ending=delivered "), std::string::npos) << plain_line;
  EXPECT_EQ(plain_line.find(" confirmed="), std::string::npos) << plain_line;
  ASSERT_TRUE(plain.WaitForEndedConnections(1));
  EXPECT_EQ(plain.Connections()[0].bytes, plain_data);

  EXPECT_NE(LineOf(lines, "ASKED.TKT").find(" pages=3 confirmed=1"), std::string::npos)
      << LineOf(lines, "ASKED.TKT");
}

TEST_F(PjlConfirmationTest, UsbPrintersConfirmCancelOrLeaveTheJobUnconfirmed) {
  std::vector<std::unique_ptr<PtyPrinter>> printers;
  std::vector<std::string> data;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // Each printer answers once the job's closing 0x04 is there too: one that goes away before
    // that fails the job, as ever.
    const auto answers = PjlAnswers(kCases[i].printer);
    printers.push_back(std::make_unique<PtyPrinter>(
        agent_.usb_dir(), "lp" + std::to_string(i), [answers](const std::string& received) {
          return received.ends_with('\x04') ? answers(received) : PjlReply{};
        }));
    data.push_back(PrintData(10000 + i, static_cast<uint32_t>(i)));
    const std::string port = "USB00" + std::to_string(i + 1);
    Submit(std::string("U").append(std::to_string(i)), "usb", port, PrinterName(i), data[i],
           {"--send-end-of-job-byte", "1"});
  }
  // Without the setting the device is only written, as ever: the same kind of device takes the
  // framed print file and nothing else.
  PtyPrinter plain(agent_.usb_dir(), "lp9");
  Submit("PLAIN", "usb", "USB010", "Plain", "plain data");

  ASSERT_TRUE(agent_.WaitForJobLogLines(std::size(kCases) + 1, seconds(120))) << agent_.Stderr();
  const std::vector<std::string> lines = agent_.JobLogLines();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].what);
    ExpectLine(LineOf(lines, std::string("U").append(std::to_string(i)).append(".TKT")), kCases[i]);
    const std::string received = printers[i]->Received();
    EXPECT_TRUE(received.starts_with("\x04\x1b%-12345X@PJL"));
    EXPECT_TRUE(received.ends_with("\x1b%-12345X\x04"));
    EXPECT_TRUE(PjlPrintData(received.substr(0, received.size() - 1)) == data[i]);
  }
  ASSERT_TRUE(plain.WaitForCloses(1));
  EXPECT_EQ(plain.Received(), "\x04plain data");
}

// The agent dies while its job waits for the printer's word: the printer has all of it, so the
// next agent sends nothing again and ends the job as delivered, unconfirmed.
TEST_F(PjlConfirmationTest, AnAgentKilledWhileAwaitingThePrinterIsNotFollowedByACopy) {
  ConfirmOn("Patient", 600);
  TestPrinter::Options silent;
  silent.answer = [](const std::string&) { return TestPrinter::Options::Answer{}; };
  TestPrinter network(silent);
  PtyPrinter usb(agent_.usb_dir(), "lp0");
  for (const std::string port : {"raw", "usb"}) {
    SCOPED_TRACE(port);
    // Where the system cannot tell what a network printer acknowledged, nothing is recorded as
    // delivered, and the job would be sent again.
    if (port == "raw" && UnderWine()) {
      std::cout << "Wine: no network job is recorded as delivered (no SIO_TCP_INFO); the USB "
                   "case runs\n";
      continue;
    }
    const std::string name = "KILLED-" + port;
    Submit(name, port, port == "raw" ? network.destination() : "USB001", "Patient", port + " job");
    ASSERT_TRUE(WaitForJournalRecord(agent_.spool_dir(), name + ".TKT",
                                     JournalRecordKind::kAwaitingPrinter));
    const std::string received = port == "raw" ? network.Connections().at(0).bytes : usb.Received();
    agent_.Kill();
    ASSERT_EQ(agent_.WaitExit(), 128 + SIGKILL);

    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
    ASSERT_TRUE(agent_.WaitForJobLogLines(1));
    const std::string line = LineOf(agent_.JobLogLines(), name + ".TKT");
    EXPECT_NE(line.find(" ending=delivered "), std::string::npos) << line;
    EXPECT_NE(line.find(" confirmed=0 recovered=1"), std::string::npos) << line;
    // The next agent's shutdown waits for any job it started: nothing was sent again.
    agent_.StopBySwitch();
    EXPECT_EQ(agent_.WaitExit(), 0);
    if (port == "raw") {
      EXPECT_EQ(network.Connections().size(), 1u);
    } else {
      EXPECT_EQ(usb.Received(), received) << "nothing written again";
    }
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }
}

}  // namespace
}  // namespace kvspl::test
