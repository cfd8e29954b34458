// Jobs through the real agent, dropped by `kvspl submit` the way a driver drops them: the endings
// that need no device (no transport, message shown, withdrawn) and the waits before them.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/cups_server.h"
#include "support/file_events.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using std::chrono::seconds;

// The `kvspl submit` command that drops one job into the agent's spool directory; `options` go
// to it as they stand.
std::vector<std::string> SubmitCommand(const AgentProcess& agent, const std::string& name,
                                       const std::string& print_data,
                                       const std::vector<std::string>& options) {
  const auto data = agent.root() / (name + ".data");
  WriteFile(data, print_data);
  std::vector<std::string> argv = {KvsplPath(),   "submit", agent.spool_dir().string(),
                                   data.string(), "--name", name,
                                   "--force"};  // some of these jobs are meant to go nowhere
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

void Submit(const AgentProcess& agent, const std::string& name, const std::string& print_data,
            const std::vector<std::string>& options) {
  const ProgramResult result = RunProgram(SubmitCommand(agent, name, print_data, options));
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Whether the agent wrote a job log line that starts with `start` (after the prefix) and ends
// with `end`.
testing::AssertionResult HasJobLogLine(const AgentProcess& agent, const std::string& start,
                                       const std::string& end) {
  const auto lines = agent.JobLogLines();
  for (const std::string& line : lines) {
    if (line.starts_with("kvsplTU: " + start) && line.ends_with(end)) {
      return testing::AssertionSuccess();
    }
  }
  return testing::AssertionFailure()
         << "no line \"" << start << "...\" " << end << " among " << testing::PrintToString(lines);
}

// The agent with "ShowMessageForVelloInsteadOfPrinting" on.
void StartInMessageMode(AgentProcess& agent) {
  agent.registry().SetDword("ShowMessageForVelloInsteadOfPrinting", 1);
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
}

TEST(JobEndingsTest, NoTransportLeavesBothFilesForTheShutdownCleanup) {
  for (const bool keep_at_shutdown : {true, false}) {
    SCOPED_TRACE(keep_at_shutdown ? "directory kept at shutdown" : "directory cleared");
    AgentProcess agent;
    agent.registry().SetDword("DoNotClearTavoSpoolDirectory", keep_at_shutdown ? 1 : 0);
    agent.Start();
    ASSERT_TRUE(agent.WaitReady());
    Submit(agent, "JOB1", "print data", {"--port-type", "2", "--printer", "Office"});
    // The job leaves no trace in the directory; its log line shows that it has ended.
    ASSERT_TRUE(agent.WaitForJobLogLines(1));
    agent.StopBySwitch();
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_EQ(agent.StderrBesidesJobLog(), "");
    EXPECT_EQ(agent.JobLogLines().size(), 1u);
    EXPECT_TRUE(HasJobLogLine(agent,
                              "job JOB1.TKT ending=no-transport port=2 destination=\"\" "
                              "printer=\"Office\" ",
                              "cause=\"no transport for port type 2\""));
    const std::vector<std::string> left = keep_at_shutdown
                                              ? std::vector<std::string>{"JOB1.PRN", "JOB1.TKT"}
                                              : std::vector<std::string>{};
    EXPECT_EQ(agent.SpoolFiles(), left);
    EXPECT_TRUE(agent.messages().Calls().empty());
  }
}

TEST(JobEndingsTest, MessageModeShowsTheMessageAndDeletesBothFilesEvenWhenKept) {
  struct Case {
    const char* printer;
    const char* language;  // the printer's "Language"; empty: none
    const char* style;
  } cases[] = {
      {"Office 3rd floor", "", "0"},
      {"Office Haifa", "he-IL", "1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    AgentProcess agent;
    agent.SetEnv("LC_ALL", "C");
    agent.registry().SetDword("DoNotDeleteTavoSpoolFiles", 1);
    if (*c.language) {
      agent.registry().SetText("Language", c.language, std::string("Printers\\") + c.printer);
    }
    StartInMessageMode(agent);
    Submit(agent, "JOB2", "%!PS data",
           {"--port-type", "raw", "--printer", c.printer, "--destination",
            "Printing is off today; \"ask\" $(whoami)"});
    ASSERT_TRUE(WaitForFileGone(agent.spool_dir() / "JOB2.TKT"));
    EXPECT_FALSE(std::filesystem::exists(agent.spool_dir() / "JOB2.PRN"));
    // Under Wine the job does not wait for the message program, which may still be writing.
    ASSERT_TRUE(agent.messages().WaitForCalls(1));
    const auto boxes = agent.messages().Calls();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, c.printer);
    EXPECT_EQ(boxes[0].text, "Printing is off today; \"ask\" $(whoami)");
    EXPECT_EQ(boxes[0].style, c.style);
    agent.StopBySwitch();
    EXPECT_EQ(agent.WaitExit(), 0);
    // The message is no destination: the log leaves it out.
    EXPECT_TRUE(HasJobLogLine(agent,
                              "job JOB2.TKT ending=message-shown port=raw destination=\"\" "
                              "printer=\"" +
                                  std::string(c.printer) + "\" ",
                              "cause=\"message shown instead of printing\""));
  }
}

TEST(JobEndingsTest, PrintFileThatAppearsLaterIsWaitedFor) {
  AgentProcess agent;
  StartInMessageMode(agent);
  // Submit returns once the print file is written; a job that had not waited for it would have
  // deleted its ticket alone and left the late print file behind.
  Submit(agent, "JOB3", "late data", {"--printer", "Office", "--print-delay", "2"});
  ASSERT_TRUE(WaitForFileGone(agent.spool_dir() / "JOB3.TKT"));
  EXPECT_TRUE(agent.SpoolFiles().empty());
  EXPECT_TRUE(agent.messages().WaitForCalls(1));
  EXPECT_EQ(agent.messages().Calls().size(), 1u);
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

TEST(JobEndingsTest, OneBytePrintFileAlreadyClosedIsAccepted) {
  AgentProcess agent;
  StartInMessageMode(agent);
  Submit(agent, "JOB4", "x", {"--printer", "Office"});
  ASSERT_TRUE(WaitForFileGone(agent.spool_dir() / "JOB4.TKT"));
  EXPECT_TRUE(agent.SpoolFiles().empty());
  EXPECT_TRUE(agent.messages().WaitForCalls(1));
  EXPECT_EQ(agent.messages().Calls().size(), 1u);
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

// A job the spooler holds, in a private CUPS scheduler: the agent's job waits for as long as the
// spooler job stays held.
class HeldJobTest : public testing::Test {
 protected:
  void SetUp() override {
    KVSPL_SKIP_UNDER_WINE("Wine has no spooler printers, so no job is ever held");
    if (auto why = CupsServer::Unavailable()) GTEST_SKIP() << *why;
    cups_ = std::make_unique<CupsServer>();
    cups_->AddQueue("Q");
    WriteFile(agent_.root() / "cups-job", "held data");
    held_ = cups_->SubmitHeld("Q", agent_.root() / "cups-job");
    agent_.SetEnv("CUPS_SERVER", cups_->address());
    agent_.registry().SetDword("DoNotClearTavoSpoolDirectory", 1);
    StartInMessageMode(agent_);
  }

  std::vector<std::string> TicketFor(const std::string& message) const {
    return {"--printer", "Q", "--job-id", std::to_string(held_), "--destination", message};
  }

  std::unique_ptr<CupsServer> cups_;
  AgentProcess agent_;  // after the scheduler: the agent ends first
  int held_ = 0;
};

TEST_F(HeldJobTest, HeldJobReachesItsEndingOnlyOnceReleased) {
  Submit(agent_, "JOB5", "print data", TicketFor("released"));
  // The job looks at the spooler every 500 ms; several looks pass while it stays held.
  EXPECT_FALSE(WaitForFileGone(agent_.spool_dir() / "JOB5.TKT", seconds(2)));
  EXPECT_TRUE(agent_.messages().Calls().empty());
  cups_->Release(held_);
  ASSERT_TRUE(WaitForFileGone(agent_.spool_dir() / "JOB5.TKT"));
  const auto boxes = agent_.messages().Calls();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "released");
  agent_.StopBySwitch();
  EXPECT_EQ(agent_.WaitExit(), 0);
  EXPECT_TRUE(agent_.SpoolFiles().empty());
}

TEST_F(HeldJobTest, HeldJobWhoseTicketIsDeletedIsWithdrawnAndKeepsItsPrintFile) {
  // The driver writes one byte a second: the job waits for more data while it holds only the
  // first, and its in-use probes then show that it has read its ticket.
  std::vector<std::string> options = TicketFor("withdrawn");
  options.insert(options.end(), {"--burst", "1", "--pause", "1"});
  const auto driver = agent_.Spawn(SubmitCommand(agent_, "JOB6", "012", options));
  ASSERT_TRUE(WaitForFile(agent_.spool_dir() / "JOB6.PRN"));
  WaitForAnOpen(agent_.spool_dir() / "JOB6.PRN");
  ASSERT_EQ(unlink((agent_.spool_dir() / "JOB6.TKT").c_str()), 0);
  EXPECT_EQ(driver->WaitExit(), 0) << driver->Stderr();

  agent_.StopBySwitch();  // the shutdown waits for the withdrawn job to consume its print file
  EXPECT_EQ(agent_.WaitExit(), 0);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  EXPECT_TRUE(HasJobLogLine(agent_, "job JOB6.TKT ending=withdrawn ",
                            "cause=\"ticket deleted while the job was paused\""));
  EXPECT_TRUE(agent_.messages().Calls().empty());
  EXPECT_EQ(agent_.SpoolFiles(), std::vector<std::string>{"JOB6.PRN"});
  EXPECT_EQ(ReadFile(agent_.spool_dir() / "JOB6.PRN"), "012");
}

}  // namespace
}  // namespace kvspl::test
