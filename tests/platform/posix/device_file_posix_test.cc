#include "platform/device_file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"
#include "support/fifo_printer.h"
#include "support/pty_printer.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(30);
// Bounds that the tests wait out on purpose: short, since only a lower bound is asserted.
constexpr auto kShortBound = milliseconds(300);

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(DeviceFileTest, RefusesWhatIsNotADeviceAndCreatesNothing) {
  TempDir dir;
  WriteFile(dir / "file", "keep me");
  std::filesystem::create_directory(dir / "directory");
  std::filesystem::create_symlink(dir / "file", dir / "link-to-file");
  const auto before = ListDir(dir.path());

  for (const char* name : {"missing", "file", "directory", "link-to-file"}) {
    EXPECT_EQ(DeviceFile::Open(Path(dir / name), {seconds(5), seconds(5)}), nullptr) << name;
  }
  EXPECT_EQ(DeviceFile::Open(CKString(), {seconds(5), seconds(5)}), nullptr);
  EXPECT_EQ(ListDir(dir.path()), before);
  EXPECT_EQ(ReadFile(dir / "file"), "keep me");
}

TEST(DeviceFileTest, ADeviceWithoutReaderIsWaitedForWithinTheOpenBound) {
  TempDir dir;
  FifoPrinter printer(dir.path(), "lp0", FifoPrinter::Mode::kAbsent);

  const auto started = Clock::now();
  EXPECT_EQ(DeviceFile::Open(Path(printer.path()), {kShortBound, kShortBound}), nullptr);
  EXPECT_GE(Clock::now() - started, kShortBound);

  // A reader that turns up while the opener waits is found.
  auto opening = std::async(std::launch::async, [&] {
    return DeviceFile::Open(Path(printer.path()), {kDeadline, kDeadline});
  });
  printer.SetMode(FifoPrinter::Mode::kReading);
  ASSERT_EQ(opening.wait_for(kDeadline), std::future_status::ready);
  const std::unique_ptr<DeviceFile> device = opening.get();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->Write("abc", 3));
  device->Close();
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_EQ(printer.Sessions()[0], "abc");
}

TEST(DeviceFileTest, AFullDeviceIsWaitedForAndTakesEveryByte) {
  TempDir dir;
  FifoPrinter printer(dir.path(), "lp0", FifoPrinter::Mode::kStuck);
  ASSERT_TRUE(printer.WaitUntilOpen());
  std::unique_ptr<DeviceFile> device =
      DeviceFile::Open(Path(printer.path()), {kDeadline, kDeadline});
  ASSERT_NE(device, nullptr);

  // One write far larger than the pipe: the device takes it a piece at a time.
  const std::string data = Pattern(1 << 20);
  auto writing =
      std::async(std::launch::async, [&] { return device->Write(data.data(), data.size()); });

  // Let the pipe fill while nobody reads, so the writer has to wait for room.
  kvspl::posix::UniqueFd probe(open(printer.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(probe.valid());
  const int capacity = fcntl(probe.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const auto give_up = Clock::now() + kDeadline;
  for (int queued = 0; queued < capacity; ioctl(probe.get(), FIONREAD, &queued)) {
    ASSERT_LT(Clock::now(), give_up) << "the pipe never filled";
    std::this_thread::sleep_for(milliseconds(1));
  }
  printer.SetMode(FifoPrinter::Mode::kReading);

  ASSERT_EQ(writing.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  device->Close();
  probe.reset();
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_TRUE(printer.Sessions()[0] == data) << "received " << printer.Sessions()[0].size();
}

// A printer that takes its data slowly but steadily has not stalled: the stall bound counts the
// time without a byte taken, not the time of the whole write.
TEST(DeviceFileTest, ASlowReaderIsNotCutOffByTheStallBound) {
  TempDir dir;
  const auto fifo = dir / "lp0";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  kvspl::posix::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  constexpr auto kStallBound = milliseconds(1000);
  std::unique_ptr<DeviceFile> device = DeviceFile::Open(Path(fifo), {kDeadline, kStallBound});
  ASSERT_NE(device, nullptr);

  // About 40 KiB a second, a piece every 100 ms; the data is more than twice what the pipe
  // holds, so one write waits for the reader for seconds.
  const std::string data = Pattern(160 * 1024);
  std::string received;
  std::atomic<bool> closed{false};
  std::thread slow([&] {
    const auto give_up = Clock::now() + kDeadline;
    char buffer[4096];
    while (received.size() < data.size() && Clock::now() < give_up) {
      const ssize_t got = read(reader.get(), buffer, sizeof buffer);
      if (got > 0) received.append(buffer, static_cast<size_t>(got));
      if (got == 0 && closed) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  const auto started = Clock::now();
  EXPECT_TRUE(device->Write(data.data(), data.size()));
  const auto took = Clock::now() - started;
  device->Close();
  closed = true;
  slow.join();
  EXPECT_GT(took, 2 * kStallBound) << "the reader was not slow enough to tell";
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size();
}

TEST(DeviceFileTest, AReaderThatGoesAwayFailsTheWriteNotTheProcess) {
  // SIGPIPE keeps its default action in this test program: were it raised, the program would end.
  TempDir dir;
  FifoPrinter printer(dir.path());
  ASSERT_TRUE(printer.WaitUntilOpen());
  printer.HangUpAfter(10);
  std::unique_ptr<DeviceFile> device =
      DeviceFile::Open(Path(printer.path()), {kDeadline, kDeadline});
  ASSERT_NE(device, nullptr);

  const std::string data = Pattern(1 << 20);
  EXPECT_FALSE(device->Write(data.data(), data.size()));
  ASSERT_TRUE(printer.WaitForSessions(1));
  EXPECT_EQ(printer.Sessions()[0], data.substr(0, 10));

  // A reader that comes back gets no more of a job torn in two: at most what was already in the
  // pipe when the first one left.
  printer.SetMode(FifoPrinter::Mode::kReading);
  ASSERT_TRUE(printer.WaitUntilOpen());
  EXPECT_FALSE(device->Write("late", 4));
  device->Close();
  device.reset();
  ASSERT_TRUE(printer.WaitForSessions(2));
  const std::string leftover = printer.Sessions()[1];
  EXPECT_TRUE(leftover == data.substr(10, leftover.size())) << "received " << leftover.size();
}

TEST(DeviceFileTest, ADeviceThatTakesNothingFailsAfterTheStallBound) {
  TempDir dir;
  FifoPrinter printer(dir.path(), "lp0", FifoPrinter::Mode::kStuck);
  ASSERT_TRUE(printer.WaitUntilOpen());
  std::unique_ptr<DeviceFile> device =
      DeviceFile::Open(Path(printer.path()), {kDeadline, kShortBound});
  ASSERT_NE(device, nullptr);

  const std::string data = Pattern(1 << 20);
  const auto started = Clock::now();
  EXPECT_FALSE(device->Write(data.data(), data.size()));
  EXPECT_GE(Clock::now() - started, kShortBound);

  // Written off: the next write and the close do not wait again.
  auto rest = std::async(std::launch::async, [&] {
    const bool written = device->Write("x", 1);
    device->Close();
    return written;
  });
  ASSERT_EQ(rest.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(rest.get());
}

// The back channel: a character device (a terminal here, as usblp's lpN) is read through the
// device it is written to; a FIFO is one-way and is never read, or it would give the job back.
TEST(DeviceFileTest, ACharacterDeviceIsReadBackAndAFifoIsNot) {
  TempDir dir;
  PtyPrinter printer(dir.path(), "lp0");
  const auto device = DeviceFile::OpenBidirectional(Path(printer.path()), {kDeadline, kDeadline});
  ASSERT_NE(device, nullptr);
  char heard[64];
  EXPECT_EQ(device->ReadBack(heard, sizeof heard, milliseconds(0)), 0) << "nothing said yet";
  ASSERT_TRUE(device->Write("to the printer", 14));
  ASSERT_TRUE(printer.WaitForBytes(14));
  EXPECT_EQ(printer.Received(), "to the printer");
  printer.Send(std::string("from \x00\xff the printer", 20));
  std::string back;
  while (back.size() < 20) {
    const int count = device->ReadBack(heard, sizeof heard, kDeadline);
    ASSERT_GT(count, 0);
    back.append(heard, static_cast<size_t>(count));
  }
  EXPECT_EQ(back, std::string("from \x00\xff the printer", 20));
  // A short wait with nothing to read ends on time, and an unplugged printer ends the reading.
  const auto start = Clock::now();
  EXPECT_EQ(device->ReadBack(heard, sizeof heard, kShortBound), 0);
  EXPECT_GE(Clock::now() - start, kShortBound);
  printer.HangUp();
  EXPECT_EQ(device->ReadBack(heard, sizeof heard, kDeadline), DeviceFile::kGone);
  EXPECT_EQ(device->ReadBack(heard, sizeof heard, kDeadline), DeviceFile::kGone);

  FifoPrinter fifo(dir.path(), "lp1");
  const auto one_way = DeviceFile::OpenBidirectional(Path(fifo.path()), {kDeadline, kDeadline});
  ASSERT_NE(one_way, nullptr);
  ASSERT_TRUE(one_way->Write("data", 4));
  EXPECT_EQ(one_way->ReadBack(heard, sizeof heard, kShortBound), DeviceFile::kNoBackChannel);
  one_way->Close();
  ASSERT_TRUE(fifo.WaitForSessions(1));
  EXPECT_EQ(fifo.Sessions()[0], "data");

  PtyPrinter written_only(dir.path(), "lp2");
  const auto plain = DeviceFile::Open(Path(written_only.path()), {kDeadline, kDeadline});
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->ReadBack(heard, sizeof heard, kShortBound), DeviceFile::kNoBackChannel);
}

}  // namespace
}  // namespace kvspl::test

namespace kvspl::test {
namespace {

// Only a FIFO, which stands in for a printer in tests, reads its port status from the file beside
// it; a character device asks its driver (a device that is no printer has none to give), however
// a file beside it reads.
TEST(DeviceFileTest, OnlyAStandInReadsItsPortStatusFromAFile) {
  TempDir dir;
  FifoPrinter printer(dir.path(), "lp0");
  std::unique_ptr<DeviceFile> device =
      DeviceFile::Open(Path(printer.path()), {kDeadline, kDeadline});
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->PortStatus(), std::nullopt) << "no status file: no status";
  WriteFile(dir / "lp0.status", "offline paper-empty");
  EXPECT_EQ(device->PortStatus(), (UsbPortStatus{true, false, false}));
  WriteFile(dir / "lp0.status", "");
  EXPECT_EQ(device->PortStatus(), UsbPortStatus{});
  device->Close();
  EXPECT_EQ(device->PortStatus(), std::nullopt) << "a closed device";

  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  // /dev/null's numbers: a character device of a driver that knows no LPGETSTATUS.
  if (mknod((dir / "lp1").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "this machine refuses device nodes";
  }
  WriteFile(dir / "lp1.status", "paper-empty");
  device = DeviceFile::Open(Path(dir / "lp1"), {kDeadline, kDeadline});
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->PortStatus(), std::nullopt);
}

}  // namespace
}  // namespace kvspl::test
