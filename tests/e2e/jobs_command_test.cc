// kvspl jobs beside the agent that serves the directory: a job in each state at once, as the
// journal and the files show them while the agent works on them, and the agent undisturbed by
// the looks.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/pjl_printer.h"
#include "support/program.h"
#include "support/pty_printer.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using std::chrono::seconds;

class JobsCommandTest : public testing::Test {
 protected:
  // A job for `printer` at `destination` on `port`, as `kvspl submit` writes it.
  void Submit(const std::string& name, const std::vector<std::string>& where,
              const std::string& data) {
    const ProgramResult submitted = SubmitJob(agent_, name, data, where);
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  }

  static std::vector<std::string> Raw(const std::string& destination) {
    return {"--port-type", "raw", "--destination", destination, "--printer", "Office"};
  }

  ProgramResult Jobs(bool json) {
    std::vector<std::string> argv = {KvsplPath(), "jobs", agent_.spool_text()};
    if (json) argv.push_back("--json");
    return RunProgram(argv);
  }

  // The job `ticket` as `kvspl jobs --json` shows it now; null when it is not shown.
  nlohmann::json JobNow(const std::string& ticket) {
    const ProgramResult result = Jobs(true);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const nlohmann::json shown = nlohmann::json::parse(result.out, nullptr, false);
    if (!shown.is_object()) return nullptr;
    for (const nlohmann::json& job : shown["jobs"]) {
      if (job["ticket"] == ticket) return job;
    }
    return nullptr;
  }

  // Looks until the job `ticket` is in `state`; false when `timeout` passes first. Each look is
  // a whole run of kvspl jobs; they only pace the wait.
  bool WaitForState(const std::string& ticket, const std::string& state,
                    std::chrono::milliseconds timeout = seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      const nlohmann::json job = JobNow(ticket);
      if (job.is_object() && job["state"] == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  AgentProcess agent_;
};

TEST_F(JobsCommandTest, ShowsEachJobWhereItStandsWhileTheAgentWorks) {
  agent_.registry().SetDword("ConfirmWithPjl", 1, "Printers\\Patient");
  agent_.Start();
  ASSERT_TRUE(agent_.WaitReady());

  // Two jobs that have ended, their files gone: the journal still holds them.
  TestPrinter office;
  RefusingAddress refusing;
  Submit("DONE", Raw(office.destination()), "delivered");
  Submit("REFUSED", Raw(refusing.address()), "never printed");
  ASSERT_TRUE(agent_.WaitForJobLogLines(2));
  // A job whose printer is to confirm it, and has not yet: it holds the device.
  PtyPrinter patient(agent_.usb_dir(), "lp0");
  Submit("AWAIT", {"--port-type", "usb", "--destination", "USB001", "--printer", "Patient"},
         "awaiting the word");
  ASSERT_TRUE(WaitForState("AWAIT.TKT", "awaiting-printer"));
  // One waiting for the device meanwhile, to a printer that takes nothing; one whose driver has
  // written only the ticket.
  TestPrinter::Options never_read;
  never_read.never_read = true;
  never_read.receive_buffer = 4096;
  auto stuck = std::make_unique<TestPrinter>(never_read);
  Submit("DEVICE", Raw(stuck->destination()), RandomBytes(1 << 20, 7));
  std::vector<std::string> ticket_only = Raw(office.destination());
  ticket_only.push_back("--no-print-file");
  Submit("DRIVER", ticket_only, "");

  const ProgramResult json = Jobs(true);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const nlohmann::json shown = nlohmann::json::parse(json.out);
  EXPECT_EQ(shown["journal"]["condition"], "intact");
  struct Expected {
    const char* ticket;
    const char* state;
    bool present;
    const char* ending;
  };
  const Expected expected[] = {
      {"AWAIT.TKT", "awaiting-printer", true, nullptr},
      {"DEVICE.TKT", "waiting-for-device", true, nullptr},
      {"DRIVER.TKT", "waiting-for-driver", true, nullptr},
      {"DONE.TKT", "ended", false, "delivered"},
      {"REFUSED.TKT", "ended", false, "failed"},
  };
  ASSERT_EQ(shown["jobs"].size(), std::size(expected)) << json.out;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const nlohmann::json& job = shown["jobs"][i];
    SCOPED_TRACE(expected[i].ticket);
    EXPECT_EQ(job["ticket"], expected[i].ticket);
    EXPECT_EQ(job["state"], expected[i].state);
    EXPECT_EQ(job["ticketPresent"], expected[i].present);
    if (expected[i].ending) {
      EXPECT_EQ(job["ending"], expected[i].ending);
      EXPECT_TRUE(job["at"].is_string()) << job.dump();
    }
  }
  EXPECT_TRUE(shown["jobs"][0]["since"].get<std::string>().ends_with("Z"));

  const ProgramResult plain = Jobs(false);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("journal: intact\n")) << plain.out;
  for (const char* says :
       {"AWAIT.TKT    awaiting the printer since ", "DEVICE.TKT   waiting for the device\n",
        "DRIVER.TKT   waiting for the driver\n", "DONE.TKT     ended: delivered at ",
        "REFUSED.TKT  ended: failed at "}) {
    EXPECT_NE(plain.out.find(says), std::string::npos) << says << "\n" << plain.out;
  }

  // The printer speaks: its job ends, and the next one takes the device and stays in delivery.
  const auto name = PjlJobName(patient.Received());
  ASSERT_TRUE(name);
  patient.Send(PjlJobStatus("END", *name, "PAGES=1\r\n"));
  ASSERT_TRUE(WaitForState("DEVICE.TKT", "delivering"));
  EXPECT_EQ(JobNow("AWAIT.TKT")["ending"], "delivered");

  // The looks changed nothing: every job gets its one line as the agent ends them.
  stuck.reset();
  WriteFile(agent_.spool_dir() / "DRIVER.PRN", "written at last");
  ASSERT_TRUE(agent_.WaitForJobLogLines(5));
  agent_.StopBySwitch();
  EXPECT_EQ(agent_.WaitExit(), 0);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  const auto lines = agent_.JobLogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[2].find("job AWAIT.TKT ending=delivered "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(" pages=1 confirmed=1"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace kvspl::test
