// The job log through the real agent: every job ends with one line on standard error that names
// its ending and, when it was not delivered, why; the user's token never appears in it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/fake_cloud_service.h"
#include "support/fifo_printer.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

using Step = FakeCloudService::Step;
using std::chrono::seconds;

constexpr const char* kToken = "tok-JOBLOG-SECRET-5d0c93e1a7";

// The fields of one job log line.
struct LoggedJob {
  std::string ending, port, destination, printer, bytes, cause;
};

// The line of job `name` among `lines`; nullopt when there is none or it does not parse.
std::optional<LoggedJob> FindJob(const std::vector<std::string>& lines, const std::string& name) {
  static const std::regex kLine(
      "kvsplTU: job (\\S+) ending=(\\S+) port=(\\S+) destination=(\"(?:[^\"\\\\]|\\\\.)*\"|\\S+) "
      "printer=\"((?:[^\"\\\\]|\\\\.)*)\" job=\\d+ bytes=(\\d+) seconds=\\d+\\.\\d\\d"
      "(?: cause=\"((?:[^\"\\\\]|\\\\.)*)\")?");
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine) || match[1] != name + ".TKT") continue;
    return LoggedJob{match[2], match[3], match[4], match[5], match[6], match[7]};
  }
  return std::nullopt;
}

class JobLogTest : public testing::Test {
 protected:
  JobLogTest() {
    const ProgramResult key = RunProgram(
        {KvsplPath(), "seal-token", "--new-key", "--key", (agent_.root() / "cloud.key").string()});
    EXPECT_EQ(key.exit_code, 0) << key.err;
    WriteFile(own_ / "token", std::string(kToken) + "\n");
    agent_.registry().SetText("Language", "en", "Printers\\Office");
    // A name under .invalid never resolves; with these options a resolver that gets no answer
    // gives up after a second instead of the default ten or more.
    agent_.SetEnv("RES_OPTIONS", "timeout:1 attempts:1");
  }

  // A sealed trailer for a cloud job to `service`.
  std::filesystem::path Trailer(const FakeCloudService& service) {
    const auto trailer = own_ / ("trailer" + std::to_string(++trailers_));
    const ProgramResult sealed =
        RunProgram({KvsplPath(), "seal-token", "--key", (agent_.root() / "cloud.key").string(),
                    "--primary-url", service.base_url(), "--token-file", (own_ / "token").string(),
                    "-o", trailer.string()});
    EXPECT_EQ(sealed.exit_code, 0) << sealed.err;
    return trailer;
  }

  // Drops a job and waits until the agent has deleted its ticket, as it does after every
  // delivery, failed or not.
  void RunJob(const std::string& name, const std::string& data,
              const std::vector<std::string>& options) {
    const auto data_file = own_ / (name + ".data");
    WriteFile(data_file, data);
    std::vector<std::string> argv = {KvsplPath(),        "submit", agent_.spool_text(),
                                     data_file.string(), "--name", name};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProgramResult submitted = RunProgram(argv);
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
    EXPECT_TRUE(WaitForFileGone(agent_.spool_dir() / (name + ".TKT"), seconds(120)))
        << name << " never ended";
  }

  TempDir own_;  // the token file, trailers and print data, outside the agent's sandbox
  AgentProcess agent_;
  int trailers_ = 0;
};

TEST_F(JobLogTest, EveryDeliveryEndsWithALineThatNamesItsEndingAndCause) {
  TestPrinter printer;
  const RefusingAddress refusing;
  FifoPrinter usb(agent_.usb_dir(), "lp0");
  FifoPrinter unplugged(agent_.usb_dir(), "lp1");
  unplugged.HangUpAfter(1 + 4096);
  FakeCloudService cloud({.accepted_token = kToken});
  FakeCloudService refusing_sign_in({.accepted_token = kToken});
  refusing_sign_in.FailStep(Step::kCreateJob, 401);
  FakeCloudService failing_upload({.accepted_token = kToken});
  failing_upload.FailStep(Step::kUpload, 503, "", "Unavailable", "", false);

  const auto raw = [](const std::string& destination) {
    return std::vector<std::string>{"--port-type", "raw",       "--destination",
                                    destination,   "--printer", "Front Desk"};
  };
  const auto usb_port = [](const std::string& port) {
    return std::vector<std::string>{"--port-type", "usb",       "--destination",
                                    port,          "--printer", "Label"};
  };
  const auto cloud_job = [](const std::filesystem::path& trailer) {
    std::vector<std::string> options = {"--port-type", "cloud",      "--printer",
                                        "Office",      "--document", "report.pdf"};
    if (!trailer.empty()) options.insert(options.end(), {"--trailer-file", trailer.string()});
    // A cloud job without a token is one kvspl refuses to write unless told to.
    if (trailer.empty()) options.push_back("--force");
    return options;
  };

  struct Case {
    std::string name;
    std::vector<std::string> options;
    size_t size;  // of the print data
    LoggedJob expected;
    bool cause_is_prefix = false;
  };
  const std::string printer_at = printer.destination();
  const Case cases[] = {
      {"RAWOK",
       raw(printer_at),
       30000,
       {"delivered", "raw", printer_at, "Front Desk", "30000", ""}},
      {"REFUSED",
       raw(refusing.address()),
       100,
       {"failed", "raw", refusing.address(), "Front Desk", "0", "connect refused"}},
      {"UNKNOWN",
       raw("printer.invalid"),
       100,
       {"failed", "raw", "printer.invalid", "Front Desk", "0", "name not resolved"}},
      {"USBOK", usb_port("USB001"), 5000, {"delivered", "usb", "USB001", "Label", "5000", ""}},
      {"NODEVICE",
       usb_port("USB003"),
       100,
       {"failed", "usb", "USB003", "Label", "0", "device missing"}},
      {"UNPLUGGED",
       usb_port("USB002"),
       200000,
       {"failed", "usb", "USB002", "Label", "", "device stopped taking data after "},
       true},
      {"CLOUDOK",
       cloud_job(Trailer(cloud)),
       20000,
       {"delivered", "cloud", "Office", "Office", "", ""}},
      {"CLOUD401",
       cloud_job(Trailer(refusing_sign_in)),
       100,
       {"failed", "cloud", "Office", "Office", "0",
        "cloud code 0001 (job not created), HTTP status 401"}},
      {"CLOUD503",
       cloud_job(Trailer(failing_upload)),
       100,
       {"failed", "cloud", "Office", "Office", "0",
        "cloud code 0002 (upload failed), HTTP status 503"}},
      {"NOTOKEN",
       cloud_job({}),
       100,
       {"failed", "cloud", "Office", "Office", "0", "cloud code 0003 (sign-in not restored)"}},
  };
  // Under Wine a write to a FIFO whose reader has gone stays pending for ever (Linux fails it at
  // once), so a FIFO cannot stand for a printer unplugged mid-job there.
  std::vector<Case> run;
  for (const Case& c : cases) {
    if (!(UnderWine() && std::string(c.name) == "UNPLUGGED")) run.push_back(c);
  }

  agent_.Start();
  ASSERT_TRUE(agent_.WaitReady());
  for (const Case& c : run) {
    const auto job_started = std::chrono::steady_clock::now();
    RunJob(c.name, std::string(c.size, 'x'), c.options);
    // Shown, never asserted (the machine is shared): how long the unknown name took to fail.
    if (c.name == "UNKNOWN") {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - job_started);
      std::printf("unknown host job ended after %lld ms\n", static_cast<long long>(took.count()));
    }
  }
  agent_.StopBySwitch();  // the shutdown waits for every job thread, so every line is written
  ASSERT_EQ(agent_.WaitExit(), 0);

  const std::vector<std::string> lines = agent_.JobLogLines();
  EXPECT_EQ(lines.size(), run.size());
  for (const Case& c : run) {
    SCOPED_TRACE(c.name);
    const std::optional<LoggedJob> job = FindJob(lines, c.name);
    ASSERT_TRUE(job.has_value()) << testing::PrintToString(lines);
    EXPECT_EQ(job->ending, c.expected.ending);
    EXPECT_EQ(job->port, c.expected.port);
    EXPECT_EQ(job->destination, c.expected.destination);
    EXPECT_EQ(job->printer, c.expected.printer);
    if (!c.expected.bytes.empty()) {
      EXPECT_EQ(job->bytes, c.expected.bytes);
    }
    if (c.cause_is_prefix) {
      EXPECT_TRUE(job->cause.starts_with(c.expected.cause)) << job->cause;
    } else {
      EXPECT_EQ(job->cause, c.expected.cause);
    }
  }
  // A delivered cloud job counts the bytes of the archive it uploaded.
  const auto uploaded = FindJob(lines, "CLOUDOK");
  ASSERT_TRUE(uploaded.has_value());
  ASSERT_EQ(cloud.Uploads().size(), 1u);
  EXPECT_EQ(uploaded->bytes, std::to_string(cloud.Uploads()[0].size));

  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  EXPECT_EQ(agent_.Stderr().find(kToken), std::string::npos) << agent_.Stderr();
}

TEST_F(JobLogTest, TheLevelChoosesWhichJobsAreLogged) {
  TestPrinter printer;
  const RefusingAddress refusing;
  struct Case {
    int level;
    size_t lines;  // of one delivered and one failed job
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(c.level);
    agent_.registry().SetDword("JobLogLevel", c.level);
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
    RunJob("OK" + std::to_string(c.level), "data",
           {"--port-type", "raw", "--destination", printer.destination()});
    RunJob("BAD" + std::to_string(c.level), "data",
           {"--port-type", "raw", "--destination", refusing.address()});
    agent_.StopBySwitch();
    ASSERT_EQ(agent_.WaitExit(), 0);
    const auto lines = agent_.JobLogLines();
    EXPECT_EQ(lines.size(), c.lines) << testing::PrintToString(lines);
    if (c.lines == 1) {
      EXPECT_TRUE(FindJob(lines, "BAD1").has_value());
    }
  }
}

}  // namespace
}  // namespace kvspl::test
