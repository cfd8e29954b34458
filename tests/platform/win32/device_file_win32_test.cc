/*
 * Tests DeviceFile against a named pipe whose reading end plays the printer. PipePrinter can read
 * everything, connect and read nothing, or vanish, which gives the success, stall and
 * broken-device cases. The two bounds passed to Open limit the opening and a stalled write, in
 * that order. Timed checks accept 900 ms for a bound of one second, leaving room for coarse
 * timers.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/device_file.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A named pipe's reading end standing in for a printer: one instance, a small buffer, so that a
// printer that stops reading stalls the writer soon.
class PipePrinter {
 public:
  PipePrinter() {
    static std::atomic<int> serial{0};
    // Process id and serial keep pipes apart, both within one run and between runs at the same
    // time.
    name_ = L"\\\\.\\pipe\\kvspl-device-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(serial++);
    // The instance limit of 1 is what makes a second opener find the pipe busy.
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                             nullptr);
  }
  ~PipePrinter() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  PipePrinter(const PipePrinter&) = delete;
  PipePrinter& operator=(const PipePrinter&) = delete;

  bool valid() const { return pipe_ != INVALID_HANDLE_VALUE; }
  CKString path() const { return CKString(reinterpret_cast<const char16_t*>(name_.c_str())); }

  // Waits for the writer (who may have connected already) and reads until it closes.
  std::string ReadAll() {
    // The result is ignored because the call also reports failure when the writer connected first.
    ConnectNamedPipe(pipe_, nullptr);
    std::string all;
    char buffer[8192];
    DWORD n = 0;
    while (::ReadFile(pipe_, buffer, sizeof(buffer), &n, nullptr) && n > 0) all.append(buffer, n);
    return all;
  }
  void WaitForWriter() { ConnectNamedPipe(pipe_, nullptr); }
  void GoAway() {
    CloseHandle(pipe_);
    // Keeps the destructor from closing the same handle twice.
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

TEST(DeviceFileTest, RefusesWhatIsNotADeviceAndCreatesNothing) {
  TempDir dir;
  WriteFile(dir / "file", "keep me");
  std::filesystem::create_directory(dir / "folder");
  // Short bounds keep the test quick should an Open wait instead of refusing.
  const DeviceFileBounds bounds{seconds(1), seconds(1)};
  for (const char* name : {"file", "folder", "missing"}) {
    EXPECT_EQ(DeviceFile::Open(Path(dir / name), bounds), nullptr) << name;
  }
  EXPECT_EQ(DeviceFile::Open(CKString(), bounds), nullptr);
  EXPECT_EQ(ReadFile(dir / "file"), "keep me");
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

TEST(DeviceFileTest, AReadingDeviceTakesEveryByte) {
  PipePrinter printer;
  ASSERT_TRUE(printer.valid());
  std::string received;
  // Reading must run beside the writes: the job is far larger than the pipe's 4096-byte buffer, so
  // a writer without a reader would stall.
  std::thread reader([&] { received = printer.ReadAll(); });
  auto device = DeviceFile::Open(printer.path(), {seconds(30), seconds(30)});
  ASSERT_NE(device, nullptr);
  // Larger than the pipe's buffer many times over, in writes of several sizes.
  const std::string job = RandomBytes(1 << 20, 7);
  size_t offset = 0;
  for (size_t size : {size_t{1}, size_t{4095}, size_t{70000}, job.size()}) {
    // The last size is cut to what remains: 1 + 4095 + 70000 = 74096 bytes are gone by then,
    // leaving 974480 of 1048576.
    size = std::min(size, job.size() - offset);
    ASSERT_TRUE(device->Write(job.data() + offset, size));
    offset += size;
  }
  // ReadAll returns only when the writer closes, so this has to come before the join.
  device->Close();
  device->Close();  // a second Close does nothing
  reader.join();
  EXPECT_EQ(received.size(), job.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print a megabyte of random bytes.
  EXPECT_TRUE(received == job);
}

TEST(DeviceFileTest, ADeviceThatTakesNothingFailsAfterTheStallBound) {
  PipePrinter printer;
  ASSERT_TRUE(printer.valid());
  // Only the stall bound is short, so the time measured below comes from the write and not from
  // opening.
  auto device = DeviceFile::Open(printer.path(), {seconds(30), seconds(1)});
  ASSERT_NE(device, nullptr);
  printer.WaitForWriter();  // connected, but never reads
  const std::string job(1 << 20, 'x');
  const auto start = Clock::now();
  EXPECT_FALSE(device->Write(job.data(), job.size()));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(900));
  // A loose upper limit: it catches a write that hangs, not one that is a little late.
  EXPECT_LT(took, seconds(60));
  // Of no further use: the next write fails at once.
  const auto again = Clock::now();
  EXPECT_FALSE(device->Write("x", 1));
  EXPECT_LT(Clock::now() - again, milliseconds(900));
  device->Close();
}

TEST(DeviceFileTest, AReaderThatGoesAwayFailsTheWrite) {
  PipePrinter printer;
  ASSERT_TRUE(printer.valid());
  auto device = DeviceFile::Open(printer.path(), {seconds(30), seconds(30)});
  ASSERT_NE(device, nullptr);
  printer.WaitForWriter();
  // The 30 second bounds stay out of play here; the write has to fail because the reading end is
  // closed.
  printer.GoAway();
  const std::string job(65536, 'x');
  EXPECT_FALSE(device->Write(job.data(), job.size()));
}

TEST(DeviceFileTest, ABusyDeviceIsTriedUntilTheOpenBound) {
  PipePrinter printer;
  ASSERT_TRUE(printer.valid());
  // Another program holds the only instance.
  auto holder = DeviceFile::Open(printer.path(), {seconds(30), seconds(30)});
  ASSERT_NE(holder, nullptr);
  const auto start = Clock::now();
  // The holder stays open throughout, so the pipe never becomes free and the open bound must end
  // the attempt.
  EXPECT_EQ(DeviceFile::Open(printer.path(), {seconds(1), seconds(1)}), nullptr);
  EXPECT_GE(Clock::now() - start, milliseconds(900));
}

}  // namespace
}  // namespace kvspl::test
