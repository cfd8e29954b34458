#include "kspooler/usb_print_class.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kspooler/print_status.h"
#include "kvutil/device_lock.h"
#include "platform/posix/unique_fd.h"
#include "support/fifo_printer.h"
#include "support/temp_dir.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(30);
const std::string kEndOfJob = "\x04";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 53);
  return bytes;
}

// Reports whether a file was opened since the watch began.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN), 0);
  }
  bool Opened() const {
    char events[4096];
    return read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  kvspl::posix::UniqueFd fd_;
};

// A spool directory, a device directory with the FIFO printer lp0 (port USB001), and a registry
// file that holds only what a test writes into it.
class CUSBPrintClassTest : public testing::Test {
 protected:
  CUSBPrintClassTest()
      : devices_env_("KVSPL_USB_DEVICE_DIR", devices_.path().string()),
        registry_env_("KVSPL_REGISTRY", (spool_ / "registry.reg").string()),
        lock_(DeviceLock::Create()) {}

  void SetRegistry(const std::string& values) {
    WriteFile(spool_ / "registry.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n" +
                  values);
  }

  int32_t PrintJob(const std::u16string& port, const std::filesystem::path& print_file,
                   uint32_t send_end_of_job_byte = 0) {
    CJobTicketFile ticket;
    JobTicket* record = ticket.GetJobTicket();
    record->PortType = kPortTypeUsb;
    record->SendEndOfJobByte = send_end_of_job_byte;
    CopyBounded(record->Destination, kTicketDestinationUnits, port);
    CUSBPrintClass transport;
    const int32_t status =
        transport.PrintJob(record, CKString::FromUtf8(print_file.string()), lock_.get());
    outcome_ = transport.Outcome();
    return status;
  }

  // The cause of the last PrintJob's outcome, checked against its byte count: "... after N
  // bytes" must name the bytes the transport counted.
  std::string CauseWithBytes() const {
    const std::string count = std::to_string(outcome_.bytesSent);
    std::string cause = outcome_.cause;
    const size_t at = cause.find(" after " + count + " bytes");
    if (at != std::string::npos) cause.replace(at + 7, count.size(), 1, 'N');
    return cause;
  }

  std::future<int32_t> PrintJobAsync(const std::u16string& port,
                                     const std::filesystem::path& print_file) {
    return std::async(std::launch::async, [=, this] { return PrintJob(port, print_file); });
  }

  // True when another thread can take the device-access lock now.
  bool LockIsFree() {
    auto taken = std::async(std::launch::async, [this] {
      lock_->Wait();
      lock_->Release();
    });
    return taken.wait_for(kDeadline) == std::future_status::ready;
  }

  TempDir spool_;
  TempDir devices_;
  ScopedEnv devices_env_;
  ScopedEnv registry_env_;
  std::unique_ptr<DeviceLock> lock_;
  DeliveryOutcome outcome_;  // of the last PrintJob
};

TEST_F(CUSBPrintClassTest, FramesThePrintFileWithEndOfJobBytes) {
  struct Case {
    size_t size;
    uint32_t send_end_of_job_byte;
  };
  const Case cases[] = {{0, 0}, {0, 1}, {10000, 0}, {10000, 1}};
  FifoPrinter printer(devices_.path());
  size_t job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " bytes, SendEndOfJobByte " << c.send_end_of_job_byte);
    const std::string data = Pattern(c.size);
    WriteFile(spool_ / "JOB.PRN", data);

    EXPECT_EQ(PrintJob(u"USB001", spool_ / "JOB.PRN", c.send_end_of_job_byte), kStatusOk);
    ASSERT_TRUE(printer.WaitForSessions(++job));
    const std::string expected =
        kEndOfJob + data + (c.send_end_of_job_byte != 0 ? kEndOfJob : std::string());
    EXPECT_TRUE(printer.Sessions().back() == expected)
        << "received " << printer.Sessions().back().size() << " bytes";
    // The framing bytes are no print data.
    EXPECT_EQ(outcome_.bytesSent, c.size);
    EXPECT_EQ(outcome_.cause, "");
  }
  EXPECT_TRUE(LockIsFree());
}

TEST_F(CUSBPrintClassTest, SendsWhatTheDriverWritesWhileItIsStillWriting) {
  FifoPrinter printer(devices_.path());
  const std::string data = Pattern(10000);
  WriterProcess driver(spool_ / "JOB.PRN");
  driver.Append(data.substr(0, 6000));

  auto job = PrintJobAsync(u"USB001", spool_ / "JOB.PRN");
  ASSERT_TRUE(printer.WaitForCurrentBytes(1 + 6000)) << "nothing sent while the driver writes";
  driver.AppendAndClose(data.substr(6000));

  ASSERT_EQ(job.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(job.get(), kStatusOk);
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_TRUE(printer.Sessions()[0] == kEndOfJob + data);
}

TEST_F(CUSBPrintClassTest, AJobThatCannotReachItsPrinterFailsWithoutTouchingAnything) {
  FifoPrinter printer(devices_.path());
  WriteFile(spool_ / "JOB.PRN", "data");
  const auto devices_before = ListDir(devices_.path());

  struct Case {
    std::u16string port;
    const char* print_file;
    const char* cause = "device missing";
  };
  const Case cases[] = {
      {u"USB002", "JOB.PRN"},        // no lp1
      {u"LPT1:", "JOB.PRN"},         //
      {u"../lp0", "JOB.PRN"},        // never a path
      {u"/dev/usb/lp0", "JOB.PRN"},  //
      {u"", "JOB.PRN"},              //
      // A printer, but no print file: the device stays shut.
      {u"USB001", "MISSING.PRN", "print file could not be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CKString(std::u16string_view(c.port)).ToUtf8() + " " + c.print_file);
    const OpenWatch print_file(spool_ / "JOB.PRN");
    const auto started = Clock::now();
    EXPECT_EQ(PrintJob(c.port, spool_ / c.print_file), kStatusFail);
    EXPECT_EQ(outcome_.cause, c.cause);
    EXPECT_LT(Clock::now() - started, seconds(5)) << "a failing job keeps the lock waiting";
    EXPECT_FALSE(print_file.Opened());
    EXPECT_TRUE(LockIsFree());
  }
  EXPECT_EQ(ListDir(devices_.path()), devices_before);

  // The printer saw nothing of them: the first session it records is the good job's.
  EXPECT_EQ(PrintJob(u"USB001", spool_ / "JOB.PRN"), kStatusOk);
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_EQ(printer.Sessions(), (std::vector<std::string>{kEndOfJob + "data"}));
}

TEST_F(CUSBPrintClassTest, APrinterThatGoesAwayMidJobStillHasTheFileFollowedToItsEnd) {
  // SIGPIPE keeps its default action in this test program: were it raised, the program would end.
  FifoPrinter printer(devices_.path());
  printer.HangUpAfter(1 + 4096);
  WriterProcess driver(spool_ / "JOB.PRN");
  driver.Append(Pattern(100000));

  auto job = PrintJobAsync(u"USB001", spool_ / "JOB.PRN");
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_EQ(printer.Sessions()[0].size(), 1u + 4096);
  // The driver still holds the file, so the delivery cannot have ended.
  EXPECT_NE(job.wait_for(seconds(0)), std::future_status::ready);
  driver.AppendAndClose(Pattern(100));

  ASSERT_EQ(job.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(job.get(), kStatusOk);
  // The status stays as it always was, but the outcome tells the truth.
  EXPECT_EQ(CauseWithBytes(), "device stopped taking data after N bytes");
  EXPECT_GE(outcome_.bytesSent, 4096u);
  EXPECT_LT(outcome_.bytesSent, 100000u);

  // The printer is back for the next job, which arrives whole and alone.
  printer.SetMode(FifoPrinter::Mode::kReading);
  WriteFile(spool_ / "NEXT.PRN", "next job");
  EXPECT_EQ(PrintJob(u"USB001", spool_ / "NEXT.PRN"), kStatusOk);
  ASSERT_TRUE(printer.WaitForSessions(2));
  EXPECT_EQ(printer.Sessions()[1], kEndOfJob + "next job");
}

TEST_F(CUSBPrintClassTest, DevicesThatNeverOpenOrNeverReadAreGivenUpOnTheirBounds) {
  SetRegistry(
      "\"USBDeviceOpenTimeoutSeconds\"=dword:00000001\n"
      "\"USBWriteStallTimeoutSeconds\"=dword:00000001\n");
  WriteFile(spool_ / "JOB.PRN", Pattern(1 << 20));  // far more than a pipe holds

  struct Case {
    FifoPrinter::Mode mode;
    int32_t status;
    const char* cause;
  };
  const Case cases[] = {
      // Never opens: nothing was delivered.
      {FifoPrinter::Mode::kAbsent, kStatusFail, "device could not be opened"},
      // Opened, then stalled.
      {FifoPrinter::Mode::kStuck, kStatusOk, "device stopped taking data after N bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode == FifoPrinter::Mode::kAbsent ? "absent" : "stuck");
    TempDir devices;
    ScopedEnv env("KVSPL_USB_DEVICE_DIR", devices.path().string());
    FifoPrinter printer(devices.path(), "lp0", c.mode);
    if (c.mode == FifoPrinter::Mode::kStuck) {
      ASSERT_TRUE(printer.WaitUntilOpen());
    }

    const auto started = Clock::now();
    auto job = PrintJobAsync(u"USB001", spool_ / "JOB.PRN");
    ASSERT_EQ(job.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(job.get(), c.status);
    EXPECT_EQ(CauseWithBytes(), c.cause);
    EXPECT_GE(Clock::now() - started, seconds(1));
    EXPECT_TRUE(LockIsFree());
  }
}

}  // namespace
}  // namespace kvspl::test
