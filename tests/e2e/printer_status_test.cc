// A printer's own word through the whole agent. A network printer: a TestPrinter takes the job, a
// TestSnmpAgent at the same address answers for it, and the printer's settings turn SNMP on. A
// USB printer: a FIFO stands in for the device and the settings turn its port status on.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/fifo_printer.h"
#include "support/pjl_printer.h"
#include "support/program.h"
#include "support/test_printer.h"
#include "support/test_snmp_agent.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Noise = TestSnmpAgent::Noise;

// A printer that holds the connection after the data until the test lets it go, so the test can
// change what its SNMP agent says while the job is under way.
struct NetworkPrinter {
  explicit NetworkPrinter(bool hold = true)
      : printer([&] {
          TestPrinter::Options options;
          options.hold_at_end = hold;
          return options;
        }()),
        snmp(printer.destination()) {}

  TestPrinter printer;
  TestSnmpAgent snmp;
};

class PrinterStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    // Quick polls, and time-outs that a busy machine never reaches for an agent that answers.
    agent_.registry().SetDword("PrinterStatusPollSeconds", 1);
    agent_.registry().SetDword("SnmpTimeoutMilliseconds", 5000);
  }

  // Turns SNMP on for `printer` (the ticket's printer name), asking `snmp`.
  void WatchPrinter(const std::string& printer, const TestSnmpAgent& snmp) {
    const std::string key = "Printers\\" + printer;
    agent_.registry().SetDword("SnmpStatus", 1, key);
    agent_.registry().SetDword("SnmpPort", snmp.port(), key);
  }

  void StartAgent() {
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  void Submit(const std::string& name, const std::string& printer, const std::string& destination,
              const std::string& data = "a page\f", const std::string& port_type = "raw") {
    const auto file = agent_.root() / (name + ".data");
    WriteFile(file, data);
    const ProgramResult result =
        RunProgram({KvsplPath(), "submit", agent_.spool_text(), file.string(), "--name", name,
                    "--port-type", port_type, "--destination", destination, "--printer", printer});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // The agent's line of the job `name`, once it is there; empty when it never came.
  std::string JobLine(const std::string& name) {
    const std::string lead = "kvsplTU: job " + name + ".TKT ";
    for (const auto deadline = Clock::now() + 120s; Clock::now() < deadline;) {
      for (const std::string& line : agent_.JobLogLines()) {
        if (line.starts_with(lead)) return line;
      }
      agent_.WaitForJobLogLines(agent_.JobLogLines().size() + 1, 1s);
    }
    return "";
  }

  // Waits until the agent has written a condition line for `name` that says `state`.
  bool WaitForCondition(const std::string& name, const std::string& state) {
    const std::string line = "kvsplTU: condition job=" + name + ".TKT ";
    const std::string says = " printer-state=\"" + state + "\"";
    for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
      const std::string text = agent_.Stderr();
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const size_t end = text.find('\n', at);
        if (end != std::string::npos && text.substr(at, end - at).ends_with(says)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static std::string Field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = line[start] == '"' ? line.find('"', start + 1) + 1 : line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  void TearDown() override {
    if (agent_.pid() <= 0) return;
    agent_.Terminate();
    EXPECT_EQ(agent_.WaitExit(), 0);
  }

  AgentProcess agent_;
};

TEST_F(PrinterStatusTest, AnIdlePrinterTellsThePagesItPrintedForTheJob) {
  NetworkPrinter office;
  office.snmp.SetPageCount(1000);
  WatchPrinter("Office", office.snmp);
  StartAgent();
  Submit("JOB1", "Office", office.printer.destination(), "page 1\fpage 2\fpage 3\f");
  // The first reading is answered: the printer prints the job while it holds the connection.
  ASSERT_TRUE(office.snmp.WaitForRequests(1));
  ASSERT_TRUE(office.printer.WaitForBytes(0, 21));
  office.snmp.SetPageCount(1003);
  office.printer.Release();
  const std::string line = JobLine("JOB1");
  EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
  EXPECT_EQ(Field(line, "pages"), "3") << line;
  EXPECT_EQ(Field(line, "printer-state"), "") << line;
  // SNMP went to the printer's address and nowhere else; the job went whole.
  EXPECT_EQ(office.printer.Connections().at(0).bytes, "page 1\fpage 2\fpage 3\f");
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

// Where the printer both confirms the job in its job language and is read over SNMP, its own
// count for the job is the job's pages, whatever else its counter counted meanwhile.
TEST_F(PrinterStatusTest, AConfirmingPrintersOwnCountWinsOverItsCounter) {
  const TestPrinter::Options confirming = PjlNetworkPrinter(PjlPrinter::kConfirms);
  TestPrinter printer(confirming);
  TestSnmpAgent snmp(printer.destination());
  snmp.SetPageCount(1000);
  WatchPrinter("Office", snmp);
  agent_.registry().SetDword("ConfirmWithPjl", 1, "Printers\\Office");
  StartAgent();
  Submit("JOB1", "Office", printer.destination());
  ASSERT_TRUE(snmp.WaitForRequests(1));
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  snmp.SetPageCount(1000 + kPjlPages + 4);
  const std::string line = JobLine("JOB1");
  EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
  EXPECT_EQ(Field(line, "pages"), std::to_string(kPjlPages)) << line;
  EXPECT_EQ(Field(line, "confirmed"), "1") << line;
}

TEST_F(PrinterStatusTest, AConditionIsNamedWhileItLastsAndTakenBackWhenItClears) {
  struct Case {
    const char* bits;  // hrPrinterDetectedErrorState
    const char* keyword;
  };
  const Case cases[] = {
      {"\x40", "media-empty"},  // noPaper
      {"\x04", "media-jam"},    // jammed
      {"\x08", "door-open"},    // doorOpen
      {"\x20", "toner-low"},    // lowToner
  };
  std::vector<std::unique_ptr<NetworkPrinter>> printers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    printers.push_back(std::make_unique<NetworkPrinter>());
    WatchPrinter(std::string("P").append(std::to_string(i)), printers.back()->snmp);
  }
  StartAgent();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].keyword);
    NetworkPrinter& p = *printers[i];
    const std::string job = "COND" + std::to_string(i);
    // Wrong at the start: said at once, and again at the job's end.
    p.snmp.SetErrorState(cases[i].bits);
    Submit(job, std::string("P").append(std::to_string(i)), p.printer.destination());
    EXPECT_TRUE(WaitForCondition(job, cases[i].keyword));
    // Put right while the printer holds the job: taken back.
    p.snmp.SetErrorState(std::string(2, '\0'));
    EXPECT_TRUE(WaitForCondition(job, "none"));
    // Wrong again at the end.
    p.snmp.SetErrorState(cases[i].bits);
    p.printer.Release();
    const std::string line = JobLine(job);
    EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
    EXPECT_EQ(Field(line, "printer-state"), std::string("\"") + cases[i].keyword + "\"") << line;
  }
  // The agent says nothing but job lines and condition lines.
  for (const std::string& line : JobLogLines(agent_.StderrBesidesJobLog())) ADD_FAILURE() << line;
  const std::string rest = agent_.StderrBesidesJobLog();
  for (size_t at = 0; at < rest.size();) {
    const size_t end = rest.find('\n', at);
    EXPECT_TRUE(rest.compare(at, 19, "kvsplTU: condition ") == 0) << rest.substr(at, end - at);
    at = end == std::string::npos ? rest.size() : end + 1;
  }
}

TEST_F(PrinterStatusTest, ASilentPrinterNeverHoldsAJobBack) {
  NetworkPrinter quiet(false);
  quiet.snmp.SetSilent(true);
  WatchPrinter("Quiet", quiet.snmp);
  // A long time-out: a job that waited for SNMP would show it plainly.
  agent_.registry().SetDword("SnmpTimeoutMilliseconds", 6000);
  agent_.registry().SetDword("SnmpRetries", 1);
  StartAgent();

  Submit("FIRST", "Quiet", quiet.printer.destination(), "first");
  ASSERT_TRUE(quiet.printer.WaitForEndedConnections(1));
  // All of the job reached the printer before the first SNMP request had even timed out: a job
  // that waited for SNMP would have seen it sent again first.
  EXPECT_LE(quiet.snmp.Requests(), 1);
  const std::string first = JobLine("FIRST");
  EXPECT_NE(first.find("ending=delivered"), std::string::npos) << first;
  EXPECT_EQ(Field(first, "pages"), "") << first;

  // The printer is remembered as silent: the next job asks nothing and waits for nothing.
  const int asked = quiet.snmp.Requests();
  Submit("SECOND", "Quiet", quiet.printer.destination(), "second");
  const std::string second = JobLine("SECOND");
  EXPECT_NE(second.find("ending=delivered"), std::string::npos) << second;
  EXPECT_LT(std::stod(Field(second, "seconds")), 6.0) << second;
  EXPECT_EQ(quiet.snmp.Requests(), asked);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

TEST_F(PrinterStatusTest, HostileAndMalformedAnswersAreIgnoredAndTheJobDelivered) {
  const std::vector<Noise> every_kind = {
      Noise::kTruncated,      Noise::kLengthPastEnd, Noise::kIndefiniteLength,
      Noise::kNotBer,         Noise::kTrailingBytes, Noise::kWrongRequestId,
      Noise::kWrongCommunity, Noise::kWrongVersion,  Noise::kWrongNames,
      Noise::kErrorStatus,    Noise::kFromOtherPort, Noise::kFromOtherAddress};
  struct Case {
    const char* what;
    std::vector<Noise> noise;
    bool answers;
    bool wrong_types;
    const char* pages;  // the job's pages= field, "" for none, null for either
  };
  const Case cases[] = {
      {"noise before every answer", every_kind, true, false, "2"},
      {"noise and no answer", every_kind, false, false, ""},
      // Whether the answer behind the flood is read before the client gives up depends on what
      // the system's buffers dropped of the flood.
      {"a flood before every answer", {Noise::kFlood}, true, false, nullptr},
      {"values of the wrong types", {}, true, true, ""},
  };
  // Short time-outs: these printers mostly never answer.
  agent_.registry().SetDword("SnmpTimeoutMilliseconds", 1000);
  std::vector<std::unique_ptr<NetworkPrinter>> printers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    printers.push_back(std::make_unique<NetworkPrinter>());
    NetworkPrinter& p = *printers.back();
    p.snmp.SetPageCount(50);
    p.snmp.SetNoise(cases[i].noise);
    p.snmp.SetAnswers(cases[i].answers);
    p.snmp.SetWrongTypes(cases[i].wrong_types);
    WatchPrinter(std::string("H").append(std::to_string(i)), p.snmp);
  }
  StartAgent();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    NetworkPrinter& p = *printers[i];
    const std::string job = "HOSTILE" + std::to_string(i);
    Submit(job, std::string("H").append(std::to_string(i)), p.printer.destination(), "one\ftwo\f");
    ASSERT_TRUE(p.printer.WaitForBytes(0, 8));
    ASSERT_TRUE(p.snmp.WaitForRequests(1));
    p.snmp.SetPageCount(52);
    p.printer.Release();
    const std::string line = JobLine(job);
    EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
    if (cases[i].pages != nullptr) {
      EXPECT_EQ(Field(line, "pages"), cases[i].pages) << line;
    }
    EXPECT_EQ(p.printer.Connections().at(0).bytes, "one\ftwo\f");
  }
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

TEST_F(PrinterStatusTest, WithTheDefaultsNothingButTheJobReachesThePrinter) {
  NetworkPrinter plain(false);
  // The port alone turns nothing on.
  agent_.registry().SetDword("SnmpPort", plain.snmp.port(), "Printers\\Plain");
  StartAgent();
  Submit("PLAIN", "Plain", plain.printer.destination());
  const std::string line = JobLine("PLAIN");
  EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
  EXPECT_EQ(Field(line, "pages"), "");
  EXPECT_EQ(plain.snmp.Requests(), 0);
}

// kvspl printer-status: what the printer says now, as text or JSON, and its exit status.
TEST(PrinterStatusCommandTest, TellsWhatThePrinterSaysAndExitsAsItAnswered) {
  TestSnmpAgent snmp;
  snmp.SetPrinterStatus(TestSnmpAgent::kPrinting);
  snmp.SetErrorState("\x0c");
  snmp.SetPageCount(777);
  snmp.AddSupply({"Black Toner", 3, 3, 100, 40, "black"});
  const std::string port = std::to_string(snmp.port());

  ProgramResult result =
      RunProgram({KvsplPath(), "printer-status", snmp.address(), "--port", port});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("status: printing\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("printer-state: door-open,media-jam\n"), std::string::npos);
  EXPECT_NE(result.out.find("page-counter: 777\n"), std::string::npos);
  EXPECT_NE(result.out.find("Black Toner"), std::string::npos);

  // A queue's URI names the printer as well; v2c; JSON.
  result =
      RunProgram({KvsplPath(), "printer-status", "kvspl:/raw/" + snmp.address() + "?snmp=false",
                  "--port", port, "--snmp-version", "2c", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const nlohmann::json json = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << result.out;
  EXPECT_EQ(json["answered"], true);
  EXPECT_EQ(json["status"], "printing");
  EXPECT_EQ(json["printer-state-reasons"], nlohmann::json({"door-open", "media-jam"}));
  EXPECT_EQ(json["page-counter"], 777);
  ASSERT_EQ(json["supplies"].size(), 1u);
  EXPECT_EQ(json["supplies"][0]["level"], 40);
  EXPECT_EQ(json["supplies"][0]["color"], "#000000");

  // No answer within the bound: 1. A command line it cannot use: 2.
  snmp.SetSilent(true);
  result = RunProgram({KvsplPath(), "printer-status", snmp.address(), "--port", port, "--timeout",
                       "200", "--retries", "0", "--json"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.out.find("\"answered\": false"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("did not answer"), std::string::npos) << result.err;
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"kvspl:/usb/USB001"},
                                              {"kvspl:/raw/"},
                                              {snmp.address(), "--snmp-version", "3"},
                                              {snmp.address(), "--port", "0"}}) {
    std::vector<std::string> argv = {KvsplPath(), "printer-status"};
    argv.insert(argv.end(), bad.begin(), bad.end());
    EXPECT_EQ(RunProgram(argv).exit_code, 2) << bad[0];
  }
}

// The FIFO has no port status of its own: the usblp driver's LPGETSTATUS (on Windows
// IOCTL_USBPRINT_GET_LPT_STATUS) needs a real printer. A FIFO standing in for one reads its
// status from the file beside it, lp0.status (platform/device_file.h); a real device never does.
TEST_F(PrinterStatusTest, AUsbPrintersPortStatusIsToldBeforeWhileAWriteStallsAndAtTheEnd) {
  FifoPrinter desk(agent_.usb_dir(), "lp0", FifoPrinter::Mode::kStuck);
  const auto status_file = agent_.usb_dir() / "lp0.status";
  // Replaced whole, so the agent never reads half a word.
  const auto set_status = [&](const std::string& words) {
    WriteFile(agent_.root() / "status.new", words);
    std::filesystem::rename(agent_.root() / "status.new", status_file);
  };
  set_status("paper-empty");
  agent_.registry().SetDword("UsbPortStatus", 1, "Printers\\Desk");
  StartAgent();
  // Far more than the FIFO holds: the stuck printer stalls the writes.
  const std::string data(300 << 10, 'u');
  Submit("DESK", "Desk", "USB001", data, "usb");
  EXPECT_TRUE(WaitForCondition("DESK", "media-empty"));
  set_status("offline");
  EXPECT_TRUE(WaitForCondition("DESK", "offline"));
  set_status("");
  EXPECT_TRUE(WaitForCondition("DESK", "none"));
  desk.SetMode(FifoPrinter::Mode::kReading);
  ASSERT_TRUE(desk.WaitForSessions(1));
  EXPECT_TRUE(desk.Sessions()[0] == "\x04" + data);
  const std::string line = JobLine("DESK");
  EXPECT_NE(line.find("ending=delivered port=usb"), std::string::npos) << line;
  EXPECT_EQ(Field(line, "printer-state"), "") << line;

  // Paper out once more at the end: the job's own line says so.
  set_status("paper-empty error");
  Submit("DESK2", "Desk", "USB001", "short", "usb");
  const std::string second = JobLine("DESK2");
  EXPECT_EQ(Field(second, "printer-state"), "\"media-empty,other\"") << second;
}

}  // namespace
}  // namespace kvspl::test
