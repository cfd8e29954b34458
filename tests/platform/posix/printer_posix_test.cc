#include "platform/printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/cups_server.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// The spooler's record of job `job_id` on `printer`, or null.
std::unique_ptr<JobInfo1> LookUp(const CKString& printer, int job_id) {
  const Printer spooler_printer(printer, false);
  const PrintJob job(spooler_printer.GetPrinterHandle(false), static_cast<uint32_t>(job_id), 1);
  const JobInfo1* info = job.GetJobInfoPtr();
  return info != nullptr ? std::make_unique<JobInfo1>(*info) : nullptr;
}

TEST(PrinterTest, HandleStandsForThePrinterByNameWithoutAScheduler) {
  const Printer office(u"Office 2nd floor", false);
  ASSERT_NE(office.GetPrinterHandle(false), nullptr);
  EXPECT_EQ(office.GetPrinterHandle(false)->name().str(), u"Office 2nd floor");
  const Printer unnamed(u"", false);
  EXPECT_EQ(unnamed.GetPrinterHandle(false), nullptr);
  const PrintJob no_printer(nullptr, 1, 1);
  EXPECT_EQ(no_printer.GetJobInfoPtr(), nullptr);
}

// One private scheduler for the whole suite, with the queue "Q" and a held job on it.
class PrinterCupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (CupsServer::Unavailable()) return;
    cups_ = std::make_unique<CupsServer>();
    cups_->AddQueue("Q");
  }
  static void TearDownTestSuite() { cups_.reset(); }

  void SetUp() override {
    if (auto why = CupsServer::Unavailable()) GTEST_SKIP() << *why;
    WriteFile(file_, "%!PS\nshowpage\n");
  }

  static std::unique_ptr<CupsServer> cups_;
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "page.ps";
};

std::unique_ptr<CupsServer> PrinterCupsTest::cups_;

TEST_F(PrinterCupsTest, HeldJobIsPausedUntilReleased) {
  ScopedEnv server = cups_->UseInThisProcess();
  const int job = cups_->SubmitHeld("Q", file_);

  for (const char16_t* name : {u"Q", u"q"}) {  // queue names compare without letter case
    const auto held = LookUp(name, job);
    ASSERT_NE(held, nullptr) << CKString(name).ToUtf8();
    EXPECT_EQ(held->JobId, static_cast<uint32_t>(job));
    EXPECT_EQ(held->Status & kJobStatusPaused, kJobStatusPaused);
  }

  cups_->Release(job);
  // Printing or printed by now; the scheduler keeps finished jobs in its history.
  const auto released = LookUp(u"Q", job);
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->Status & kJobStatusPaused, 0u);
}

TEST_F(PrinterCupsTest, JobsThatAreNotHeldHaveNoPausedBit) {
  ScopedEnv server = cups_->UseInThisProcess();
  const int printed = cups_->Submit("Q", file_);
  const int cancelled = cups_->SubmitHeld("Q", file_);
  cups_->Cancel(cancelled);

  // The scheduler keeps printed and cancelled jobs in its history: records, not paused.
  for (int job : {printed, cancelled}) {
    const auto info = LookUp(u"Q", job);
    ASSERT_NE(info, nullptr) << job;
    EXPECT_EQ(info->Status & kJobStatusPaused, 0u) << job;
  }
}

TEST_F(PrinterCupsTest, NoRecordForAnUnknownJobOrQueue) {
  ScopedEnv server = cups_->UseInThisProcess();
  const int held = cups_->SubmitHeld("Q", file_);
  struct Case {
    const char16_t* printer;
    int job;
  };
  const Case cases[] = {
      {u"Q", held + 1000},     // no such job
      {u"Q", 0},               // no job has id 0
      {u"Q", -1},              // 0xFFFFFFFF: beyond any job id
      {u"NoSuchQueue", held},  // the job exists, on another queue
      {u"Q2", held},           // a prefix is not the queue
      {u"", held},             // no printer
      {u"Q/../Q", held},       // not a queue name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookUp(c.printer, c.job), nullptr) << CKString(c.printer).ToUtf8() << " " << c.job;
  }
  cups_->Cancel(held);
}

TEST_F(PrinterCupsTest, ManyThreadsAskAtOnce) {
  ScopedEnv server = cups_->UseInThisProcess();
  const int held = cups_->SubmitHeld("Q", file_);
  constexpr int kThreads = 8;
  constexpr int kLookUps = 10;
  std::atomic<int> paused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLookUps; ++i) {
        const auto info = LookUp(u"Q", held);
        if (info != nullptr && (info->Status & kJobStatusPaused) != 0) ++paused;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(paused, kThreads * kLookUps);
  cups_->Cancel(held);
}

// A loopback port that refuses connections for as long as this object lives: bound, never
// listened on.
class ClosedPort {
 public:
  ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(PrinterNoSchedulerTest, NoRecordAndQuickly) {
  TempDir dir;
  ClosedPort closed;
  // Nothing: libcups' default, the local scheduler, which this machine may or may not run; it
  // knows no queue of this name either way.
  const std::optional<std::string> servers[] = {
      "127.0.0.1:" + std::to_string(closed.port()),
      (dir / "no-such-socket").string(),  // a domain socket path, as libcups allows
      std::nullopt,
  };
  for (const std::optional<std::string>& address : servers) {
    const std::string shown = address.value_or("(default)");
    ScopedEnv server("CUPS_SERVER", address);
    const auto start = std::chrono::steady_clock::now();
    const auto info = LookUp(u"kvspl-no-such-queue", 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info, nullptr) << shown;
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::cout << "CUPS_SERVER " << shown << ": no record after " << ms << " ms\n";
    RecordProperty("no_scheduler_ms", std::to_string(ms));
    // Refused at once; the bound is wide because the machine is shared.
    EXPECT_LT(took, std::chrono::seconds(1)) << shown;
  }
}

}  // namespace
}  // namespace kvspl::test
