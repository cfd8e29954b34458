// Print files that are not what a driver writes, through the real agent and each transport: the
// agent often runs with rights that the users who fill its spool directory lack, so whatever is
// found under a print file's name must neither block a job nor send anything but the job's own
// regular file. After each such job the next one is delivered, and the agent ends promptly.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/fake_cloud_service.h"
#include "support/fifo_printer.h"
#include "support/file_events.h"
#include "support/message_program.h"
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

constexpr auto kDeadline = seconds(60);
// Short, so that a driver that stops writing is given up on within the test.
constexpr int kStallSeconds = 2;
constexpr const char* kToken = "tok-untrusted-print-file";
const std::string kEndOfJob = "\x04";
const std::string kSecret = "the agent's secret, never to be printed";

enum class Transport { kRaw, kUsb, kCloud };

std::string NameOf(Transport transport) {
  switch (transport) {
    case Transport::kRaw:
      return "raw";
    case Transport::kUsb:
      return "usb";
    case Transport::kCloud:
      return "cloud";
  }
  return "";
}

// Waits until process `pid` holds no descriptor on `path`: a follower that has caught up with
class UntrustedPrintFileTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    // Longer than what a job sends before a swap, so a follower that read on from the swapped-in
    // file would find something there.
    while (secret_.size() < 20000) secret_ += kSecret;
    WriteFile(own_ / "secret", secret_);
    agent_.registry().SetDword("PrintFileStallTimeoutSeconds", kStallSeconds);
    if (GetParam() == Transport::kUsb) usb_.emplace(agent_.usb_dir());
    if (GetParam() == Transport::kCloud) {
      FakeCloudService::Options options;
      options.accepted_token = kToken;
      cloud_.emplace(options);
      cloud_->OfferZip(false);  // uploads are then the print files' bytes themselves
      const auto key = agent_.root() / "cloud.key";
      ASSERT_EQ(
          RunProgram({KvsplPath(), "seal-token", "--new-key", "--key", key.string()}).exit_code, 0);
      WriteFile(own_ / "token", std::string(kToken) + "\n");
      const ProgramResult sealed = RunProgram(
          {KvsplPath(), "seal-token", "--key", key.string(), "--primary-url", cloud_->base_url(),
           "--token-file", (own_ / "token").string(), "-o", (own_ / "trailer").string()});
      ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    }
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  // Drops the ticket of job `name`, with the print data of `data` or, without it, no print
  // file: the test has put something under the print file's name itself.
  void Submit(const std::string& name, const std::optional<std::string>& data = std::nullopt) {
    std::vector<std::string> argv = {KvsplPath(), "submit", agent_.spool_text()};
    if (data) {
      WriteFile(own_ / (name + ".data"), *data);
      argv.push_back((own_ / (name + ".data")).string());
    } else {
      argv.push_back("--no-print-file");
    }
    argv.insert(argv.end(), {"--name", name, "--port-type", NameOf(GetParam())});
    switch (GetParam()) {
      case Transport::kRaw:
        argv.insert(argv.end(), {"--destination", printer_.destination()});
        break;
      case Transport::kUsb:
        argv.insert(argv.end(), {"--destination", "USB001"});
        break;
      case Transport::kCloud:
        argv.insert(argv.end(), {"--printer", "Office", "--document", name + ".pdf",
                                 "--trailer-file", (own_ / "trailer").string()});
        break;
    }
    const ProgramResult submitted = RunProgram(argv);
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  }

  std::filesystem::path PrintFile(const std::string& name) const {
    return agent_.spool_dir() / (name + ".PRN");
  }

  // The job is over once its ticket is gone: every ending taken here deletes it.
  bool WaitForJobEnd(const std::string& name) {
    return WaitForFileGone(agent_.spool_dir() / (name + ".TKT"), kDeadline);
  }

  // Every time the printer or the service was reached so far.
  int Contacts() const {
    switch (GetParam()) {
      case Transport::kRaw:
        return static_cast<int>(printer_.Connections().size());
      case Transport::kUsb:
        return static_cast<int>(usb_->Sessions().size() + !usb_->CurrentSession().empty());
      case Transport::kCloud:
        return cloud_->TotalRequests();
    }
    return 0;
  }

  // What the printer or the service got of each delivery so far, in order; for USB without the
  // leading end-of-job byte.
  std::vector<std::string> Deliveries() const {
    std::vector<std::string> bytes;
    switch (GetParam()) {
      case Transport::kRaw:
        for (const auto& connection : printer_.Connections()) bytes.push_back(connection.bytes);
        break;
      case Transport::kUsb:
        for (const std::string& session : usb_->Sessions()) {
          EXPECT_EQ(session.substr(0, 1), kEndOfJob);
          bytes.push_back(session.substr(1));
        }
        break;
      case Transport::kCloud:
        for (const auto& upload : cloud_->Uploads()) bytes.push_back(upload.bytes);
        break;
    }
    return bytes;
  }

  // Waits until `count` deliveries have ended at the printer; the service records an upload
  // before the agent is told of it.
  bool WaitForDeliveries(size_t count) {
    switch (GetParam()) {
      case Transport::kRaw:
        return printer_.WaitForEndedConnections(count, kDeadline);
      case Transport::kUsb:
        return usb_->WaitForSessions(count, kDeadline);
      case Transport::kCloud:
        return cloud_->Uploads().size() >= count;
    }
    return false;
  }

  // Waits until the printer has `count` bytes of the delivery now under way.
  bool WaitForCurrentBytes(size_t count) {
    if (GetParam() == Transport::kRaw) return printer_.WaitForBytes(0, count, kDeadline);
    return usb_->WaitForCurrentBytes(1 + count, kDeadline);
  }

  // A job with a print file as a driver writes it: it reaches the printer whole.
  void ExpectTheNextJobDelivered(const std::string& name) {
    const std::string data = RandomBytes(5000, static_cast<uint32_t>(name.size()));
    const size_t before = Deliveries().size();
    Submit(name, data);
    ASSERT_TRUE(WaitForJobEnd(name));
    ASSERT_TRUE(WaitForDeliveries(before + 1));
    const auto deliveries = Deliveries();
    ASSERT_EQ(deliveries.size(), before + 1);
    EXPECT_TRUE(deliveries.back() == data) << "the next job did not arrive whole";
  }

  TempDir own_;         // the test's own files, outside the spool directory
  std::string secret_;  // what lies in own_/secret
  TestPrinter printer_;
  AgentProcess agent_;
  std::optional<FifoPrinter> usb_;
  std::optional<FakeCloudService> cloud_;
};

// Names that are no regular file: the job ends at once, the printer or service is never
// reached, and the files that links point to stay untouched.
TEST_P(UntrustedPrintFileTest, WhatIsNoRegularFileIsNeverSent) {
  struct Case {
    const char* kind;
    bool (*make)(const std::filesystem::path& print_file, const std::filesystem::path& secret);
  };
  const Case cases[] = {
      {"FIFO", [](const auto& path, const auto&) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"link to a file",
       [](const auto& path, const auto& secret) {
         return symlink(secret.c_str(), path.c_str()) == 0;
       }},
      {"link to /dev/zero",
       [](const auto& path, const auto&) { return symlink("/dev/zero", path.c_str()) == 0; }},
      {"directory", [](const auto& path, const auto&) { return mkdir(path.c_str(), 0700) == 0; }},
      {"character device",
       [](const auto& path, const auto&) {
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;  // /dev/zero's numbers
       }},
  };
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string name = "BAD" + std::to_string(++job);
    // Under Wine only the directory is what Windows would show: Windows has no FIFOs or device
    // nodes (Wine cannot even read their attributes), and Wine shows a Linux symbolic link as
    // the file it points to, not as the reparse point a Windows link is.
    if (UnderWine() && std::string(c.kind) != "directory") continue;
    if (!c.make(PrintFile(name), own_ / "secret")) {
      if (std::string(c.kind) == "character device") continue;  // no right to make one here
      FAIL() << "cannot make it: " << strerror(errno);
    }
    const int contacts = Contacts();
    const size_t boxes = agent_.messages().Calls().size();
    Submit(name);
    ASSERT_TRUE(WaitForJobEnd(name)) << "the job never ended";
    EXPECT_EQ(Contacts(), contacts) << "the printer or service was reached";
    if (GetParam() == Transport::kCloud) {
      ASSERT_TRUE(agent_.messages().WaitForCalls(boxes + 1, kDeadline));
      EXPECT_EQ(agent_.messages().Calls().back().text, CloudCodeText("0002"));
    }
    ExpectTheNextJobDelivered(name + "NEXT");
  }
  for (const std::string& delivery : Deliveries()) {
    EXPECT_EQ(delivery.find(kSecret), std::string::npos);
  }
  EXPECT_TRUE(ReadFile(own_ / "secret") == secret_);

  agent_.StopBySwitch();
  EXPECT_EQ(agent_.WaitExit(kDeadline), 0);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

// The print file is swapped for a link to another file while the driver still writes it: only
// what the job's own file held before goes out.
TEST_P(UntrustedPrintFileTest, AFileSwappedInWhileDeliveredIsNotSent) {
  KVSPL_SKIP_UNDER_WINE(
      "a Linux writer's open print file is invisible to Wine's share-mode probe, and /proc shows "
      "no Windows handles");
  const std::string first = RandomBytes(3000, 21);
  {
    WriterProcess driver(PrintFile("SWAP"));
    driver.Append(first);
    const int contacts = Contacts();
    Submit("SWAP");
    if (GetParam() == Transport::kCloud) {
      // The cloud job looks at the print file while it waits for the driver to let go.
      WaitForAnOpen(PrintFile("SWAP"), seconds(30));
    } else {
      ASSERT_TRUE(WaitForCurrentBytes(first.size()));
      ASSERT_TRUE(WaitUntilClosedBy(agent_.pid(), PrintFile("SWAP")));
    }
    ASSERT_EQ(symlink((own_ / "secret").c_str(), (agent_.spool_dir() / "link").c_str()), 0);
    ASSERT_EQ(rename((agent_.spool_dir() / "link").c_str(), PrintFile("SWAP").c_str()), 0);
    driver.Append("the driver goes on");
    ASSERT_TRUE(WaitForJobEnd("SWAP"));
    if (GetParam() == Transport::kCloud) {
      ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
      EXPECT_EQ(agent_.messages().Calls().back().text, CloudCodeText("0002"));
      EXPECT_TRUE(cloud_->Uploads().empty());
    } else {
      ASSERT_TRUE(WaitForDeliveries(1));
      EXPECT_EQ(Contacts(), contacts + 1);
      ASSERT_EQ(Deliveries().size(), 1u);
      EXPECT_TRUE(Deliveries()[0] == first) << Deliveries()[0].size() << " bytes";
    }
  }
  ExpectTheNextJobDelivered("NEXT");
  EXPECT_TRUE(ReadFile(own_ / "secret") == secret_);
  agent_.StopBySwitch();
  EXPECT_EQ(agent_.WaitExit(kDeadline), 0);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

// A driver that holds the print file without writing no longer holds every printer of the
// agent: the job fails at its bound and the next job goes out while the driver still holds its
// file. A cloud job waits for the driver before it packs, on a bound of its own.
TEST_P(UntrustedPrintFileTest, ADriverThatStopsWritingFailsItsJobAtTheBound) {
  KVSPL_SKIP_UNDER_WINE(
      "a Linux writer's open print file is invisible to Wine's share-mode probe, and /proc shows "
      "no Windows handles");
  agent_.registry().SetDword("CloudPrintFileReleaseTimeoutSeconds", kStallSeconds);
  const std::string first = RandomBytes(3000, 33);
  WriterProcess driver(PrintFile("STALL"));
  driver.Append(first);
  Submit("STALL");
  if (GetParam() != Transport::kCloud) {
    ASSERT_TRUE(WaitForCurrentBytes(first.size()));
  }
  const auto stalled = Clock::now();
  ASSERT_TRUE(WaitForJobEnd("STALL"));
  EXPECT_GE(Clock::now() - stalled, seconds(1)) << "ended before the driver was waited for";
  if (GetParam() == Transport::kCloud) {
    ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
    EXPECT_EQ(agent_.messages().Calls()[0].text, CloudCodeText("0004"));
    EXPECT_EQ(Contacts(), 0);
  } else {
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_TRUE(Deliveries()[0] == first);
    if (GetParam() == Transport::kRaw) {
      EXPECT_EQ(printer_.Connections()[0].ending, TestPrinter::Ending::kReset);
    }
  }

  ASSERT_TRUE(driver.holding());
  ExpectTheNextJobDelivered("NEXT");
  agent_.StopBySwitch();
  EXPECT_EQ(agent_.WaitExit(kDeadline), 0);
  EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, UntrustedPrintFileTest,
                         testing::Values(Transport::kRaw, Transport::kUsb, Transport::kCloud),
                         [](const testing::TestParamInfo<Transport>& info) {
                           return NameOf(info.param);
                         });

}  // namespace
}  // namespace kvspl::test
