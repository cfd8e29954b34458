// The CUPS backend end to end: a private cupsd whose backend directory holds the built backend as
// "kvspl", raw queues on kvspl: URIs, jobs sent with lp, a loopback printer that records what it
// receives, and the agents the backend starts for each queue.
//
// Run as root (as CI does), cupsd runs the backend as root and the backend runs the agent as lp:
// the files the agent needs are then given to lp's group, as the package and an administrator do.

#include <cups/backend.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kspooler/spool_service.h"
#include "platform/instance_mutex.h"
#include "platform/posix/object_directory.h"
#include "support/agent_process.h"
#include "support/build_paths.h"
#include "support/cups_server.h"
#include "support/fake_cloud_service.h"
#include "support/fifo_printer.h"
#include "support/pjl_printer.h"
#include "support/program.h"
#include "support/registry_writer.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/test_snmp_agent.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// IPP job-state values.
constexpr int kPending = 3;
constexpr int kHeld = 4;
constexpr int kProcessing = 5;
constexpr int kCanceled = 7;
constexpr int kAborted = 8;
constexpr int kCompleted = 9;
// IPP printer-state values.
constexpr int kPrinterStopped = 5;

bool RunAsRoot() { return geteuid() == 0; }

// Gives `path` to the group lp with `mode`, as udev does with /dev/usb/lp* and the package with
// the machine key, when the tests run as root and the agent therefore as lp.
void GiveToLpGroup(const fs::path& path, mode_t mode) {
  if (!RunAsRoot()) return;
  const group* lp = getgrnam("lp");
  ASSERT_NE(lp, nullptr);
  ASSERT_EQ(chown(path.c_str(), 0, lp->gr_gid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Makes `path` a directory of the user the backend runs the agent as (lp under root).
void MakeAgentUsersDirectory(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  if (!RunAsRoot()) return;
  const passwd* lp = getpwnam("lp");
  ASSERT_NE(lp, nullptr);
  ASSERT_EQ(chown(path.c_str(), lp->pw_uid, lp->pw_gid), 0);
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The backend's state directory, registry and USB devices, and the agents the backend starts:
// they are stopped at the end of each test, as the switch tells them.
class BackendSandbox : public ::testing::Test {
 protected:
  BackendSandbox() {
    chmod(dir_.path().c_str(), 0755);
    fs::create_directory(usb_dir());
  }

  void SetUp() override {
    KVSPL_SKIP_UNDER_WINE("the CUPS backend and scheduler are Linux programs");
  }

  void TearDown() override {
    registry().SetDword("ProcessTavoSpoolFiles", 0);
    for (const std::string& queue : queues_) {
      const fs::path nudge = state_dir() / queue / "stop";
      if (!fs::is_directory(nudge.parent_path())) continue;
      WriteFile(nudge, "");
      fs::remove(nudge);
    }
    for (const std::string& queue : queues_) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (AgentRuns(queue) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_FALSE(AgentRuns(queue)) << "the agent of " << queue << " did not end";
    }
  }

  fs::path state_dir() const { return dir_ / "state"; }
  fs::path usb_dir() const { return dir_ / "usb"; }
  fs::path registry_file() const { return dir_ / "registry.reg"; }
  RegistryWriter& registry() { return registry_; }

  // What cupsd hands the backend besides its own variables.
  std::vector<std::pair<std::string, std::string>> BackendEnvironment() const {
    return {
        {"KVSPL_CUPS_STATE_DIR", state_dir().string()},
        {"KVSPL_AGENT", AgentPath()},
        {"KVSPL_REGISTRY", registry_file().string()},
        {"KVSPL_USB_DEVICE_DIR", usb_dir().string()},
        {"KVSPL_MESSAGE_PROGRAM", "/bin/true"},
        {"KVSPL_CLOUD_KEY", (dir_ / "cloud.key").string()},
        {"KVSPL_SYSFS_DIR", sysfs_dir().string()},
    };
  }

  fs::path sysfs_dir() const { return dir_ / "sysfs"; }

  // The real and effective user of the queue's agent: the process whose standard error is the
  // queue's log. Nothing when no such process runs.
  std::optional<std::pair<uid_t, uid_t>> AgentUserIds(const std::string& queue) const {
    std::error_code error;
    const fs::path log = fs::weakly_canonical(state_dir() / (queue + ".log"), error);
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      const std::string pid = it->path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(it->path() / "fd" / "2", gone) != log) continue;
      std::ifstream status(it->path() / "status");
      for (std::string line; std::getline(status, line);) {
        unsigned real = 0;
        unsigned effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) {
          return std::pair<uid_t, uid_t>(real, effective);
        }
      }
    }
    return std::nullopt;
  }

  void ExpectAgentIsNotRoot(const std::string& queue) const {
    const auto ids = AgentUserIds(queue);
    ASSERT_TRUE(ids) << "no agent of " << queue << " found";
    EXPECT_NE(ids->first, 0u) << "the agent's real user is root";
    EXPECT_NE(ids->second, 0u) << "the agent's effective user is root";
  }

  bool AgentRuns(const std::string& queue) const {
    InstanceMutex::Status status = InstanceMutex::Status::kFailed;
    const std::string spool = (state_dir() / queue).string() + "/";
    const auto mutex = kvspl::CreateInstanceMutexIn(
        (state_dir() / (queue + ".objects")).string(),
        BuildInstanceMutexName(CKString::FromFileName(spool)), &status, nullptr);
    return status == InstanceMutex::Status::kAlreadyExists;
  }

  std::string Log(const std::string& queue) const {
    const fs::path log = state_dir() / (queue + ".log");
    return fs::exists(log) ? ReadFile(log) : "";
  }

  // Waits until the queue's agent has logged the end of the CUPS job `job`. The log grows while
  // it is read, so a line counts once its line break is there: a read can end inside it.
  bool WaitForJobLine(const std::string& queue, int job, std::string* line = nullptr) const {
    const std::string lead = "kvsplTU: job CUPS" + std::to_string(job) + "-";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    do {
      const std::string log = Log(queue);
      const size_t at = log.find(lead);
      const size_t end = at == std::string::npos ? at : log.find('\n', at);
      if (end != std::string::npos) {
        if (line) *line = log.substr(at, end - at);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  TempDir dir_;
  RegistryWriter registry_{dir_ / "registry.reg"};
  std::vector<std::string> queues_;
};

class CupsBackendTest : public BackendSandbox {
 protected:
  void SetUp() override {
    KVSPL_SKIP_UNDER_WINE("the CUPS backend and scheduler are Linux programs");
    if (auto why = CupsServer::Unavailable()) GTEST_SKIP() << *why;
    // The scheduler's own helpers, and our backend as the only one.
    const fs::path server_bin = dir_ / "serverbin";
    fs::create_directories(server_bin / "backend");
    for (const auto& entry : fs::directory_iterator("/usr/lib/cups")) {
      if (entry.path().filename() != "backend") {
        fs::create_directory_symlink(entry.path(), server_bin / entry.path().filename());
      }
    }
    // Installed as the package installs it: others may not run it, so cupsd runs it as root
    // when it runs as root itself.
    const fs::path backend = server_bin / "backend" / "kvspl";
    fs::copy_file(BinaryPath("src/cups/kvspl-cups-backend"), backend);
    chmod(backend.c_str(), 0744);

    CupsServer::Options options;
    options.server_bin = server_bin;
    options.backend_environment = BackendEnvironment();
    cups_ = std::make_unique<CupsServer>(options);
  }

  void TearDown() override {
    BackendSandbox::TearDown();
    cups_.reset();
  }

  void AddQueue(const std::string& queue, const std::string& uri) {
    cups_->AddQueue(queue, uri);
    queues_.push_back(queue);
  }

  int Print(const std::string& queue, const std::string& bytes) {
    const fs::path file = dir_ / ("job" + std::to_string(++files_));
    WriteFile(file, bytes);
    chmod(file.c_str(), 0644);
    return cups_->Submit(queue, file);
  }

  std::unique_ptr<CupsServer> cups_;
  int files_ = 0;
};

TEST_F(CupsBackendTest, DeliversByteExactAndCompletesOnlyAfterThePrinterClosed) {
  TestPrinter::Options held;
  held.hold_at_end = true;
  TestPrinter printer(held);
  AddQueue("Office", "kvspl:/raw/" + printer.destination());
  const std::string data = Pattern(16 << 20);

  const int job = Print("Office", data);
  ASSERT_TRUE(printer.WaitForBytes(0, data.size()));
  // The printer holds the connection after the end of the data: the job is not done yet.
  EXPECT_EQ(cups_->JobState(job), kProcessing);
  printer.Release();
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);

  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].ending, TestPrinter::Ending::kFin);
  EXPECT_TRUE(connections[0].bytes == data) << "bytes differ; got " << connections[0].bytes.size();
  std::string line;
  ASSERT_TRUE(WaitForJobLine("Office", job, &line));
  EXPECT_NE(line.find("ending=delivered"), std::string::npos) << line;
  EXPECT_NE(line.find("printer=\"Office\" job=" + std::to_string(job) + " "), std::string::npos)
      << line;
  // Only the queue's directory and the agent's own files, private to the agent's user; the
  // agent itself is not root.
  for (const char* name : {"Office", "Office.objects"}) {
    struct stat info {};
    ASSERT_EQ(stat((state_dir() / name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    if (RunAsRoot()) {
      EXPECT_NE(info.st_uid, 0u) << name;
    }
  }
  ExpectAgentIsNotRoot("Office");
}

TEST_F(CupsBackendTest, AnUnreachablePrinterIsRetriedAndTheNextDeliveryClearsTheAlert) {
  RefusingAddress refusing;
  AddQueue("Off", "kvspl:/raw/" + refusing.address());
  const int job = Print("Off", "never printed");
  std::string line;
  ASSERT_TRUE(WaitForJobLine("Off", job, &line));
  EXPECT_NE(line.find("cause=\"connect refused\""), std::string::npos) << line;
  // CUPS puts a job its backend asks to retry back in the queue; it never counts it as printed,
  // and the queue goes on, with the reason as its alert.
  ASSERT_TRUE(cups_->WaitForJobState(job, {kPending, kHeld, kAborted}));
  EXPECT_NE(cups_->JobState(job), kAborted);
  CupsServer::PrinterStatus status = cups_->Printer("Off");
  EXPECT_NE(status.state, kPrinterStopped);
  EXPECT_EQ(status.alert, "failed: connect refused");

  // The printer is back (at another address): the next job is delivered, and the queue no longer
  // says anything of the failure.
  cups_->Cancel(job);
  TestPrinter printer;
  cups_->AddQueue("Off", "kvspl:/raw/" + printer.destination());
  const int next = Print("Off", "printed");
  ASSERT_TRUE(cups_->WaitForJobState(next, {kCompleted, kAborted, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(next), kCompleted);
  status = cups_->Printer("Off");
  EXPECT_EQ(status.alert, "");
  EXPECT_EQ(status.message.find("reached"), std::string::npos) << status.message;
  EXPECT_EQ(status.reasons.find("connecting-to-device"), std::string::npos) << status.reasons;
}

// What no retry can mend stops the queue at once, with the cause as the queue's message, and
// nothing reaches a printer.
TEST_F(CupsBackendTest, PermanentConfigurationErrorsStopTheQueue) {
  TestPrinter printer;
  // An object directory that others may write, made before the backend came.
  MakeAgentUsersDirectory(state_dir(), 0700);
  MakeAgentUsersDirectory(state_dir() / "Shared.objects", 0777);
  struct Case {
    std::string queue;
    std::string uri;
    std::string says;
  };
  std::vector<Case> cases = {
      {"BadUri", "kvspl:/lpt/LPT1", "Bad device URI"},
      {"UsbName", "kvspl:/usb/LPT1", "no USB port name"},
      {"Token", "kvspl:/cloud/Token?token=abc", "never a token"},
      {"NoTrailer", "kvspl:/cloud/NoTrailer?trailer=" + (dir_ / "missing.trailer").string(),
       "missing.trailer"},
      {"Shared", "kvspl:/raw/" + printer.destination(), "Shared.objects must belong to"},
  };
  if (RunAsRoot()) {
    // A machine key only root may read: the agent, which runs as lp, could not open it.
    const fs::path trailer = dir_ / "ann.trailer";
    const fs::path token = dir_ / "token";
    WriteFile(token, "token-for-ann\n");
    ASSERT_EQ(
        RunProgram({KvsplPath(), "seal-token", "--new-key", "--key", (dir_ / "cloud.key").string()})
            .exit_code,
        0);
    ASSERT_EQ(RunProgram({KvsplPath(), "seal-token", "--key", (dir_ / "cloud.key").string(),
                          "--primary-url", "http://127.0.0.1:9/api", "--token-file", token.string(),
                          "-o", trailer.string()})
                  .exit_code,
              0);
    cases.push_back({"RootKey", "kvspl:/cloud/RootKey?trailer=" + trailer.string(),
                     "cloud.key cannot be read by the user lp"});
  }
  std::vector<int> jobs;
  for (const Case& c : cases) {
    AddQueue(c.queue, c.uri);
    // A queue that retries failed jobs, as a print server's often does: only the backend's
    // word stops it.
    ASSERT_EQ(
        cups_->Run({"lpadmin", "-p", c.queue, "-o", "printer-error-policy=retry-job"}).exit_status,
        0);
    jobs.push_back(Print(c.queue, "never printed"));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].queue);
    ASSERT_TRUE(cups_->WaitForPrinterState(cases[i].queue, kPrinterStopped));
    const CupsServer::PrinterStatus status = cups_->Printer(cases[i].queue);
    EXPECT_NE(status.message.find(cases[i].says), std::string::npos) << status.message;
    EXPECT_NE(status.alert.find(cases[i].says), std::string::npos) << status.alert;
    EXPECT_EQ(status.reasons.find("connecting-to-device"), std::string::npos) << status.reasons;
    // The job waits in the stopped queue for the administrator.
    EXPECT_EQ(cups_->JobState(jobs[i]), kPending);
  }
  EXPECT_TRUE(printer.Connections().empty());
}

TEST_F(CupsBackendTest, CancelledJobReachesNoPrinter) {
  TestPrinter printer;
  // The agent looks at a new job only after a while; the cancel comes meanwhile.
  registry().SetDword("DelayCheckingVelloJobStatus", 3000);
  registry().SetDword("PrintFileTimeoutSeconds", 1);
  AddQueue("Slow", "kvspl:/raw/" + printer.destination());
  const int job = Print("Slow", Pattern(4096));
  ASSERT_TRUE(cups_->WaitForJobState(job, {kProcessing}));
  // The backend has written the job once its print file is there.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto has_print_file = [&] {
    if (!fs::exists(state_dir() / "Slow")) return false;
    for (const auto& entry : fs::directory_iterator(state_dir() / "Slow")) {
      if (entry.path().extension() == ".PRN") return true;
    }
    return false;
  };
  while (!has_print_file() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(has_print_file());
  cups_->Cancel(job);

  std::string line;
  ASSERT_TRUE(WaitForJobLine("Slow", job, &line));
  // Either the ticket went before the agent read it, or the print file went before it came to
  // the print file.
  EXPECT_TRUE(line.find("ending=no-transport") != std::string::npos ||
              line.find("ending=bound-reached") != std::string::npos)
      << line;
  EXPECT_TRUE(printer.Connections().empty());
  EXPECT_EQ(cups_->JobState(job), kCanceled);
}

TEST_F(CupsBackendTest, TwoQueuesGetTwoAgentsOnTwoDirectories) {
  TestPrinter first;
  TestPrinter second;
  AddQueue("First", "kvspl:/raw/" + first.destination());
  AddQueue("Second", "kvspl:/raw/" + second.destination());
  const int job1 = Print("First", "to the first");
  const int job2 = Print("Second", "to the second");
  ASSERT_TRUE(cups_->WaitForJobState(job1, {kCompleted, kAborted, kPending, kHeld}));
  ASSERT_TRUE(cups_->WaitForJobState(job2, {kCompleted, kAborted, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job1), kCompleted);
  EXPECT_EQ(cups_->JobState(job2), kCompleted);
  ASSERT_TRUE(first.WaitForEndedConnections(1));
  ASSERT_TRUE(second.WaitForEndedConnections(1));
  EXPECT_EQ(first.Connections()[0].bytes, "to the first");
  EXPECT_EQ(second.Connections()[0].bytes, "to the second");
  // Each queue's agent logs its own job only, and both still run.
  EXPECT_TRUE(WaitForJobLine("First", job1));
  EXPECT_TRUE(WaitForJobLine("Second", job2));
  EXPECT_EQ(Log("First").find("job CUPS" + std::to_string(job2) + "-"), std::string::npos);
  EXPECT_TRUE(AgentRuns("First"));
  EXPECT_TRUE(AgentRuns("Second"));
}

}  // namespace
}  // namespace kvspl::test

namespace kvspl::test {
namespace {

// A queue whose URI asks for the printer's confirmation: CUPS completes the job only once the
// printer has reported it printed, and shows the printer's page count; a job the printer cancels
// is cancelled in CUPS too, with the reason as the queue's alert, and never printed again.
TEST_F(CupsBackendTest, ThePrinterConfirmsAJobWithItsPagesOrCancelsIt) {
  TestPrinter::Options patient_options;
  patient_options.answer = [](const std::string&) { return TestPrinter::Options::Answer{}; };
  TestPrinter patient(patient_options);
  AddQueue("Counted", "kvspl:/raw/" + patient.destination() + "?confirm=pjl");
  const std::string data = Pattern(64 << 10);
  const int job = Print("Counted", data);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(patient.Connections().size() == 1 && PjlJobEnded(patient.Connections()[0].bytes)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(patient.Connections().size(), 1u);
  const std::string received = patient.Connections()[0].bytes;
  ASSERT_TRUE(PjlJobEnded(received));
  EXPECT_TRUE(PjlPrintData(received) == data);
  // The printer has the whole job and has not said it printed: CUPS waits with it.
  EXPECT_EQ(cups_->JobState(job), kProcessing);
  patient.Send(0, PjlJobStatus("END", *PjlJobName(received), "PAGES=5\r\nRESULT=OK\r\n"));
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);
  EXPECT_EQ(cups_->JobInteger(job, "job-impressions-completed"), 5);
  std::string line;
  ASSERT_TRUE(WaitForJobLine("Counted", job, &line));
  EXPECT_NE(line.find(" pages=5 confirmed=1"), std::string::npos) << line;

  const TestPrinter::Options cancelling = PjlNetworkPrinter(PjlPrinter::kCancels);
  TestPrinter panel(cancelling);
  AddQueue("Panel", "kvspl:/raw/" + panel.destination() + "?confirm=pjl");
  const int cancelled = Print("Panel", "cancelled at the panel");
  ASSERT_TRUE(
      cups_->WaitForJobState(cancelled, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(cancelled), kCanceled);
  const CupsServer::PrinterStatus status = cups_->Printer("Panel");
  EXPECT_NE(status.state, kPrinterStopped);
  EXPECT_EQ(status.alert, "failed: cancelled at the printer (USER_CANCELED)");
  ASSERT_TRUE(WaitForJobLine("Panel", cancelled, &line));
  EXPECT_NE(line.find(" ending=failed "), std::string::npos) << line;
  EXPECT_EQ(panel.Connections().size(), 1u);
}

TEST_F(CupsBackendTest, DeliversToAUsbPrinter) {
  FifoPrinter printer(usb_dir());
  GiveToLpGroup(printer.path(), 0660);
  AddQueue("Desk", "kvspl:/usb/USB001");
  const std::string data = Pattern(256 << 10);
  const int job = Print("Desk", data);
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_TRUE(printer.Sessions()[0] == std::string("\x04") + data);
  ExpectAgentIsNotRoot("Desk");
}

TEST_F(CupsBackendTest, UploadsACloudJobWithTheUsersSealedSignIn) {
  FakeCloudService service;
  const fs::path key = dir_ / "cloud.key";
  const fs::path token = dir_ / "token";
  const fs::path trailer = dir_ / "ann.trailer";
  WriteFile(token, service.accepted_token() + "\n");
  // The key root keeps for the agent's group, as the package makes it.
  std::vector<std::string> new_key = {KvsplPath(), "seal-token", "--new-key", "--key",
                                      key.string()};
  if (RunAsRoot()) new_key.insert(new_key.end(), {"--group", "lp"});
  ASSERT_EQ(RunProgram(new_key).exit_code, 0);
  const ProgramResult sealed =
      RunProgram({KvsplPath(), "seal-token", "--key", key.string(), "--primary-url",
                  service.base_url(), "--token-file", token.string(), "-o", trailer.string()});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  // The service is told the queue's name, as a Windows driver tells it the printer's.
  AddQueue("FrontDesk", "kvspl:/cloud/FrontDesk?trailer=" + trailer.string());

  const int job = Print("FrontDesk", Pattern(100 << 10));
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);
  const auto requests = service.JobRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["printer"], "FrontDesk");
  EXPECT_EQ(requests[0]["job_name"], "job" + std::to_string(files_));  // lp's title
  EXPECT_EQ(service.Uploads().size(), 1u);
  std::string line;
  ASSERT_TRUE(WaitForJobLine("FrontDesk", job, &line));
  EXPECT_NE(line.find("ending=delivered port=cloud"), std::string::npos) << line;
  ExpectAgentIsNotRoot("FrontDesk");
}

// The device list, as cups-deviced asks for it (lpinfo -v): the backend run as root without
// arguments. Each USB printer comes with the make, model and IEEE 1284 device ID its driver
// reports (here from a sysfs tree of the test's own); a node without an ID is Unknown; a FIFO is
// no printer and is not listed.
class BackendListTest : public BackendSandbox {};

TEST_F(BackendListTest, ListsUsbPrintersWithTheirDeviceIds) {
  if (!RunAsRoot()) GTEST_SKIP() << "making device nodes needs root";
  constexpr unsigned kUsblpMajor = 180;
  if (mknod((usb_dir() / "lp0").c_str(), S_IFCHR | 0660, makedev(kUsblpMajor, 0)) != 0 ||
      mknod((usb_dir() / "lp3").c_str(), S_IFCHR | 0660, makedev(kUsblpMajor, 3)) != 0) {
    GTEST_SKIP() << "this machine refuses device nodes: " << strerror(errno);
  }
  ASSERT_EQ(mkfifo((usb_dir() / "lp5").c_str(), 0660), 0);
  const std::string id = "MFG:Hewlett-Packard;MDL:LaserJet 1020;CMD:ACL;CLS:PRINTER;";
  const fs::path attribute = sysfs_dir() / "dev/char/180:0/device/ieee1284_id";
  fs::create_directories(attribute.parent_path());
  WriteFile(attribute, id + "\n");

  const ScopedEnv devices("KVSPL_USB_DEVICE_DIR", usb_dir().string());
  const ScopedEnv sysfs("KVSPL_SYSFS_DIR", sysfs_dir().string());
  const ProgramResult listed = RunProgram({BinaryPath("src/cups/kvspl-cups-backend")});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto line_of = [&](const std::string& lead) {
    const size_t at = listed.out.find(lead);
    return at == std::string::npos ? std::string()
                                   : listed.out.substr(at, listed.out.find('\n', at) - at);
  };
  EXPECT_EQ(line_of("direct kvspl:/usb/USB001 "),
            "direct kvspl:/usb/USB001 \"HP LaserJet 1020\" \"HP LaserJet 1020 (USB001 via kvspl)\" "
            "\"" +
                id + "\" \"\"")
      << listed.out;
  const std::string unknown = line_of("direct kvspl:/usb/USB004 ");
  EXPECT_TRUE(unknown.starts_with("direct kvspl:/usb/USB004 \"Unknown\" ")) << listed.out;
  EXPECT_TRUE(unknown.ends_with(" \"\" \"\"")) << unknown;
  EXPECT_EQ(line_of("kvspl:/usb/USB006"), "") << listed.out;
  EXPECT_NE(line_of("network kvspl "), "") << listed.out;
}

// The backend run as cupsd runs it when a filter feeds it: the job's data arrives on standard
// input. The printer receives the first part while the rest has not been handed over yet.
class BackendStreamTest : public BackendSandbox {};

TEST_F(BackendStreamTest, PrinterReceivesWhileTheJobStillArrives) {
  signal(SIGPIPE, SIG_IGN);  // a backend that died shows as a failed write, not a dead test
  TestPrinter printer;
  queues_.push_back("Stream");
  std::vector<std::string> environment = {
      "PRINTER=Stream", "DEVICE_URI=kvspl:/raw/" + printer.destination(),
      "CUPS_SERVER=" + (dir_ / "no-cups.sock").string(), "PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : BackendEnvironment()) environment.push_back(name + "=" + value);
  std::vector<std::string> argv = {
      BinaryPath("src/cups/kvspl-cups-backend"), "77", "ann", "report.ps", "1", ""};
  std::vector<char*> arg_pointers;
  for (std::string& text : argv) arg_pointers.push_back(text.data());
  arg_pointers.push_back(nullptr);
  std::vector<char*> env_pointers;
  for (std::string& text : environment) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);

  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  const std::string errors = (dir_ / "backend.err").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                  env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  ASSERT_EQ(spawned, 0);

  auto write_all = [&](const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(input[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  const std::string data = Pattern(16 << 20);
  const size_t first_part = data.size() / 2;
  EXPECT_TRUE(write_all(data.substr(0, first_part)));
  // Half of the job is handed over and the rest waits: the printer already receives.
  EXPECT_TRUE(printer.WaitForBytes(0, 1 << 20));
  EXPECT_TRUE(write_all(data.substr(first_part)));
  close(input[1]);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), CUPS_BACKEND_OK) << ReadFile(errors);
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  EXPECT_TRUE(printer.Connections()[0].bytes == data);
  std::string line;
  ASSERT_TRUE(WaitForJobLine("Stream", 77, &line));
  EXPECT_NE(line.find("bytes=" + std::to_string(data.size())), std::string::npos) << line;
}

// The machine stops while the backend waits for a delivery that has begun: the backend and the
// agent die together, and the spool files stay. cupsd then runs the job's backend again from the
// start. The printer must get the job once: from the new run, not also from the next agent's
// recovery of the old run's files.
TEST_F(BackendStreamTest, AJobRunAgainAfterAPowerCutIsDeliveredOnce) {
  TestPrinter::Options never_read;
  never_read.never_read = true;
  never_read.receive_buffer = 4096;
  auto stuck = std::make_unique<TestPrinter>(never_read);
  queues_.push_back("Again");
  const fs::path file = dir_ / "job.data";
  const std::string data = Pattern(256 << 10);
  WriteFile(file, data);
  std::vector<std::string> environment = {
      "PRINTER=Again", "DEVICE_URI=kvspl:/raw/" + stuck->destination(),
      "CUPS_SERVER=" + (dir_ / "no-cups.sock").string(), "PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : BackendEnvironment()) environment.push_back(name + "=" + value);
  const auto run_backend = [&](const std::string& errors) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{BinaryPath("src/cups/kvspl-cups-backend"), "78", "ann",
                                 "report.ps", "1", "", file.string()},
        environment, dir_ / (errors + ".out"), dir_ / (errors + ".err"));
  };

  auto first = run_backend("first");
  ASSERT_TRUE(stuck->WaitForConnections(1));
  // The agent is the process whose command line names the queue's spool directory.
  const std::string spool = (state_dir() / "Again").string() + "/";
  pid_t agent = -1;
  const std::string wanted = std::string(1, '\0') + spool + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    if (text.ends_with(wanted)) agent = std::stoi(pid);
  }
  ASSERT_GT(agent, 0);
  first->Signal(SIGKILL);
  ASSERT_EQ(kill(agent, SIGKILL), 0);
  first->WaitExit();
  while (AgentRuns("Again")) std::this_thread::sleep_for(10ms);
  TestPrinter::Options same;
  same.address = stuck->destination();
  stuck.reset();
  TestPrinter printer(same);

  auto again = run_backend("again");
  EXPECT_EQ(again->WaitExit(), CUPS_BACKEND_OK) << again->Stderr();
  EXPECT_NE(again->Stderr().find("left by an earlier attempt of this job"), std::string::npos)
      << again->Stderr();
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  // An agent that took the old run's files up would be delivering them now: its shutdown waits.
  registry().SetDword("ProcessTavoSpoolFiles", 0);
  WriteFile(state_dir() / "Again" / "stop", "");
  while (AgentRuns("Again")) std::this_thread::sleep_for(10ms);
  const auto connections = printer.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].bytes == data);
}

}  // namespace
}  // namespace kvspl::test

namespace kvspl::test {
namespace {

// The printer's own word over SNMP, as the backend reads it beside the agent's delivery and tells
// cupsd: the queue's printer-state-reasons while a condition lasts, its marker-* attributes, the
// job's pages.
class CupsPrinterStatusTest : public CupsBackendTest {
 protected:
  // Waits until the queue's reasons do (or do not) hold `reason`.
  bool WaitForReason(const std::string& queue, const std::string& reason, bool present) {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      if ((cups_->Printer(queue).reasons.find(reason) != std::string::npos) == present) return true;
    }
    return false;
  }
};

TEST_F(CupsPrinterStatusTest, ConditionsSuppliesAndPagesReachTheQueue) {
  TestPrinter::Options held;
  held.hold_at_end = true;
  TestPrinter printer(held);
  TestSnmpAgent snmp(printer.destination());
  snmp.SetErrorState("\x40");  // no paper
  snmp.SetPageCount(1000);
  snmp.AddSupply({"Black Toner", 3, 3, 2000, 500, "black"});
  registry().SetDword("PrinterStatusPollSeconds", 1);
  registry().SetDword("SnmpPort", snmp.port(), "Printers\\Office");
  AddQueue("Office", "kvspl:/raw/" + printer.destination());

  const int job = Print("Office", "page one\fpage two\f");
  ASSERT_TRUE(printer.WaitForBytes(0, 18));
  EXPECT_TRUE(WaitForReason("Office", "media-empty-warning", true));
  // Paper put in while the printer holds the job: the reason is taken back.
  snmp.SetErrorState(std::string(2, '\0'));
  EXPECT_TRUE(WaitForReason("Office", "media-empty-warning", false));
  snmp.SetPageCount(1002);
  printer.Release();
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);

  const CupsServer::PrinterStatus status = cups_->Printer("Office");
  EXPECT_EQ(status.markerNames, "Black Toner");
  EXPECT_EQ(status.markerLevels, "25");
  EXPECT_EQ(status.markerColors, "#000000");
  EXPECT_EQ(status.markerTypes, "toner");
  EXPECT_EQ(status.reasons.find("cups-waiting-for-job-completed"), std::string::npos)
      << status.reasons;
  EXPECT_EQ(cups_->JobInteger(job, "job-media-sheets-completed"), 2);
  const CupsServer::Result lpstat = cups_->Run({"lpstat", "-l", "-p", "Office"});
  EXPECT_EQ(lpstat.output.find("media-empty"), std::string::npos) << lpstat.output;

  // Out of paper again: the next job's backend sets the reason, and lpstat shows it.
  snmp.SetErrorState("\x40");
  const int next = Print("Office", "page three\f");
  EXPECT_TRUE(WaitForReason("Office", "media-empty-warning", true));
  printer.Release();
  ASSERT_TRUE(cups_->WaitForJobState(next, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_NE(cups_->Run({"lpstat", "-l", "-p", "Office"}).output.find("media-empty-warning"),
            std::string::npos);
}

// A printer that confirms the job in its job language and is read over SNMP as well: the pages
// CUPS shows are the printer's own count for the job, not what its counter grew by meanwhile
// (another job from the panel, a test page).
TEST_F(CupsPrinterStatusTest, AConfirmingPrintersOwnPageCountWinsOverItsCounter) {
  const TestPrinter::Options confirming = PjlNetworkPrinter(PjlPrinter::kConfirms);
  TestPrinter printer(confirming);
  TestSnmpAgent snmp(printer.destination());
  snmp.SetPageCount(1000);
  registry().SetDword("SnmpPort", snmp.port(), "Printers\\Counted");
  AddQueue("Counted", "kvspl:/raw/" + printer.destination() + "?confirm=pjl");
  const int job = Print("Counted", "one page\f");
  ASSERT_TRUE(printer.WaitForEndedConnections(1));
  snmp.SetPageCount(1000 + kPjlPages + 4);
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);
  EXPECT_EQ(cups_->JobInteger(job, "job-impressions-completed"), kPjlPages);
  EXPECT_GE(snmp.Requests(), 1) << "the printer was not read over SNMP, so nothing was compared";
}

TEST_F(CupsPrinterStatusTest, SnmpFalseInTheUriAsksNothingAndASilentPrinterIsNotAskedAgain) {
  TestPrinter printer;
  TestSnmpAgent snmp(printer.destination());
  registry().SetDword("SnmpPort", snmp.port(), "Printers\\Quiet");
  registry().SetDword("SnmpPort", snmp.port(), "Printers\\Silent");
  registry().SetDword("SnmpTimeoutMilliseconds", 500);
  AddQueue("Quiet", "kvspl:/raw/" + printer.destination() + "?snmp=false");
  const int job = Print("Quiet", "nothing but the job");
  ASSERT_TRUE(cups_->WaitForJobState(job, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(job), kCompleted);
  EXPECT_EQ(snmp.Requests(), 0);

  snmp.SetSilent(true);
  AddQueue("Silent", "kvspl:/raw/" + printer.destination());
  const int first = Print("Silent", "first");
  ASSERT_TRUE(cups_->WaitForJobState(first, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(first), kCompleted);
  const int asked = snmp.Requests();
  EXPECT_GE(asked, 1);
  EXPECT_TRUE(fs::exists(state_dir() / "Silent.snmp-silent"));
  const int second = Print("Silent", "second");
  ASSERT_TRUE(cups_->WaitForJobState(second, {kCompleted, kAborted, kCanceled, kPending, kHeld}));
  EXPECT_EQ(cups_->JobState(second), kCompleted);
  EXPECT_EQ(snmp.Requests(), asked) << "the silent printer was asked again";
  ASSERT_TRUE(printer.WaitForEndedConnections(3));
}

}  // namespace
}  // namespace kvspl::test
