#include "kspooler/print_class.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/print_status.h"
#include "platform/posix/unique_fd.h"
#include "support/registry_writer.h"
#include "support/temp_dir.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: the machine is shared, and a correct follower answers within milliseconds of the
// writer's move.
constexpr auto kDeadline = seconds(30);
// The pause that comes with the end of the data is 1000 ms; allow for clock granularity only.
constexpr auto kEndPause = milliseconds(990);

// How many descriptors of this process are open on `path`.
int OwnDescriptorsOn(const std::filesystem::path& path) {
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

// Waits until this process holds exactly `count` descriptors on `path`: a reader that has caught
// up with the writer closes its own before it waits, and the test then knows it is waiting.
void WaitForOwnDescriptors(const std::filesystem::path& path, int count) {
  const auto give_up = Clock::now() + kDeadline;
  while (OwnDescriptorsOn(path) != count) {
    ASSERT_LT(Clock::now(), give_up) << "the reader never started to wait for the writer";
    std::this_thread::sleep_for(milliseconds(1));
  }
}

struct ReadResult {
  int result = 0;
  std::string bytes;
  Clock::time_point finished;
};

ReadResult ReadOnce(CPrintClass& reader, size_t size) {
  std::string buffer(size, '\0');
  const int result = reader.ReadSpoolFile(buffer.data(), static_cast<uint32_t>(size));
  buffer.resize(result > 0 ? static_cast<size_t>(result) : 0);
  return {result, buffer, Clock::now()};
}

// One ReadSpoolFile on another thread, so that the test can play the writer meanwhile.
std::future<ReadResult> ReadAsync(CPrintClass& reader, size_t size) {
  return std::async(std::launch::async, [&reader, size] { return ReadOnce(reader, size); });
}

ReadResult Await(std::future<ReadResult>& pending) {
  if (pending.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "ReadSpoolFile did not return";
    return {};
  }
  return pending.get();
}

// Reads the rest of a burst that the first read may have returned only in part.
std::string ReadBurst(CPrintClass& reader, std::future<ReadResult>& pending, size_t length) {
  const ReadResult first = Await(pending);
  EXPECT_GT(first.result, 0);
  std::string bytes = first.bytes;
  while (first.result > 0 && bytes.size() < length) {
    const ReadResult more = ReadOnce(reader, length - bytes.size());
    if (more.result <= 0) break;
    bytes += more.bytes;
  }
  return bytes;
}

TEST(CPrintClassTest, CompleteFileIsReadInChunksThenEndsAfterThePause) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  WriteFile(dir / "JOB1.PRN", content);

  CPrintClass reader;
  ASSERT_EQ(reader.OpenSpoolFile(Path(dir / "JOB1.PRN")), 0);
  std::string seen;
  std::vector<int> results;
  for (;;) {
    const auto started = Clock::now();
    const ReadResult read = ReadOnce(reader, 4096);
    results.push_back(read.result);
    if (read.result <= 0) {
      EXPECT_GE(read.finished - started, kEndPause);
      break;
    }
    seen += read.bytes;
  }
  EXPECT_EQ(results, (std::vector<int>{4096, 4096, 1808, 0}));
  EXPECT_EQ(seen, content);
  reader.CloseSpoolFile();
  EXPECT_EQ(OwnDescriptorsOn(dir / "JOB1.PRN"), 0);
}

TEST(CPrintClassTest, BurstsComeFromTheOldOffsetWhileTheWriterHoldsTheFile) {
  TempDir dir;
  const auto file = dir / "JOB2.PRN";
  CPrintClass reader;
  std::future<ReadResult> pending;  // outlives the writer: closing the file frees a stuck read
  WriterProcess writer(file);
  writer.Append("first");
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  EXPECT_EQ(ReadOnce(reader, 64).bytes, "first");

  const std::string bursts[] = {"second burst", std::string(100000, 'x') + "end", "z"};
  std::string written = "first", seen = "first";
  for (const std::string& burst : bursts) {
    pending = ReadAsync(reader, 1 << 20);
    WaitForOwnDescriptors(file, 0);
    writer.Append(burst);
    written += burst;
    const std::string got = ReadBurst(reader, pending, burst.size());
    EXPECT_EQ(got.size(), burst.size());
    EXPECT_TRUE(got == burst) << "a burst did not start at the old offset";
    seen += got;
    ASSERT_TRUE(writer.holding());
  }
  EXPECT_TRUE(seen == written);

  // The writer lets go without adding anything: the data ends, after the pause.
  pending = ReadAsync(reader, 64);
  WaitForOwnDescriptors(file, 0);
  const auto released = Clock::now();
  writer.Close();
  const ReadResult end = Await(pending);
  EXPECT_EQ(end.result, 0);
  EXPECT_GE(end.finished - released, kEndPause);
}

TEST(CPrintClassTest, LastBytesWrittenJustBeforeCloseAreStillReturned) {
  TempDir dir;
  const auto file = dir / "JOB3.PRN";
  CPrintClass reader;
  std::future<ReadResult> pending;
  WriterProcess writer(file);
  writer.Append("head");
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  EXPECT_EQ(ReadOnce(reader, 64).bytes, "head");

  pending = ReadAsync(reader, 64);
  WaitForOwnDescriptors(file, 0);
  writer.AppendAndClose("tail");
  EXPECT_EQ(ReadBurst(reader, pending, 4), "tail");
  EXPECT_EQ(ReadOnce(reader, 64).result, 0);
}

TEST(CPrintClassTest, FileDeletedWhileFollowedEndsTheData) {
  TempDir dir;
  const auto file = dir / "JOB4.PRN";
  CPrintClass reader;
  std::future<ReadResult> pending;
  WriterProcess writer(file);
  writer.Append("abc");
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  EXPECT_EQ(ReadOnce(reader, 64).bytes, "abc");

  pending = ReadAsync(reader, 64);
  WaitForOwnDescriptors(file, 0);
  const auto deleted = Clock::now();
  ASSERT_EQ(unlink(file.c_str()), 0);
  const ReadResult end = Await(pending);
  EXPECT_EQ(end.result, 0);
  EXPECT_GE(end.finished - deleted, kEndPause);
}

TEST(CPrintClassTest, ReopenFailureWhileTheFileGrewIsAnError) {
  TempDir dir;
  const auto file = dir / "JOB5.PRN";
  CPrintClass reader;
  std::future<ReadResult> pending;  // outlives the writer: closing the file frees a stuck read
  posix::UniqueFd writer_fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const int writer = writer_fd.get();
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  EXPECT_EQ(ReadOnce(reader, 64).bytes, "abc");

  pending = std::async(std::launch::async, [&reader] {
    if (!DropFileAccessOverride()) return ReadResult{1, "cannot drop capabilities", {}};
    return ReadOnce(reader, 64);
  });
  WaitForOwnDescriptors(file, 1);  // only the writer's descriptor is left
  // Unreadable first, then longer: the follower sees new data it cannot reopen the file for.
  ASSERT_EQ(fchmod(writer, 0), 0);
  ASSERT_EQ(write(writer, "def", 3), 3);
  const ReadResult failed = Await(pending);
  EXPECT_LT(failed.result, 0) << failed.bytes;
}

// A transport's view of the base: it may move within the open print file.
class SkippingReader : public CPrintClass {
 public:
  bool SkipTo(int64_t offset) { return fileDescriptor.Seek(offset); }
};

// Offsets and sizes are 64-bit: the follower goes on past 2 GiB at the right place. The file is
// sparse and the reader skips the hole, so this costs neither disk space nor time.
TEST(CPrintClassTest, FollowsAFileBeyondTwoGibibytes) {
  TempDir dir;
  const auto file = dir / "BIG.PRN";
  constexpr off_t kHole = (off_t{1} << 31) + 5;
  SkippingReader reader;
  std::future<ReadResult> pending;
  WriterProcess writer(file);
  ASSERT_EQ(truncate(file.c_str(), kHole), 0);
  writer.Append("tail");
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  ASSERT_TRUE(reader.SkipTo(kHole - 2));
  EXPECT_EQ(ReadOnce(reader, 64).bytes, std::string(2, '\0') + "tail");

  pending = ReadAsync(reader, 64);
  WaitForOwnDescriptors(file, 0);
  writer.Append("beyond");
  EXPECT_EQ(ReadBurst(reader, pending, 6), "beyond");
}

TEST(CPrintClassTest, BasePrintJobWaitsForTheWriterWithoutTakingTheLock) {
  TempDir dir;
  const auto file = dir / "JOB6.PRN";
  const auto lock = DeviceLock::Create();
  lock->Wait();  // held by this thread throughout: the base PrintJob must not need it

  // A missing file: nothing to consume.
  CPrintClass missing;
  auto missing_job = std::async(std::launch::async, [&] {
    return missing.PrintJob(nullptr, Path(dir / "NONE.PRN"), lock.get());
  });
  ASSERT_EQ(missing_job.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(missing_job.get(), kStatusOk);
  EXPECT_FALSE(std::filesystem::exists(dir / "NONE.PRN"));

  // A file still being written: PrintJob returns only once the writer has let go.
  CPrintClass consumer;
  std::future<int32_t> job;
  WriterProcess writer(file);
  writer.Append(std::string(10000, 'p'));
  job = std::async(std::launch::async,
                   [&] { return consumer.PrintJob(nullptr, Path(file), lock.get()); });
  WaitForOwnDescriptors(file, 0);
  writer.Append("more");
  EXPECT_EQ(job.wait_for(milliseconds(300)), std::future_status::timeout);
  const auto released = Clock::now();
  writer.Close();
  ASSERT_EQ(job.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GE(Clock::now() - released, kEndPause);
  EXPECT_EQ(job.get(), kStatusOk);
  EXPECT_EQ(OwnDescriptorsOn(file), 0);
  EXPECT_EQ(ReadFile(file).size(), 10004u);  // consumed, not touched
  lock->Release();
}

TEST(CPrintClassTest, DestroyingAfterCloseClosesNothingTwice) {
  TempDir dir;
  WriteFile(dir / "JOB7.PRN", "data");
  int other = -1;
  {
    CPrintClass reader;
    ASSERT_EQ(reader.OpenSpoolFile(Path(dir / "JOB7.PRN")), 0);
    char buffer[16];
    EXPECT_EQ(reader.ReadSpoolFile(buffer, sizeof buffer), 4);
    EXPECT_EQ(reader.ReadSpoolFile(buffer, sizeof buffer), 0);  // closed and reopened inside
    reader.CloseSpoolFile();
    reader.CloseSpoolFile();
    // The freed descriptor number goes to an unrelated file, which must survive the destructor.
    other = open((dir / "OTHER").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(other, 0);
  }
  EXPECT_NE(fcntl(other, F_GETFD), -1) << "the destructor closed a descriptor it no longer owned";
  close(other);
  EXPECT_EQ(OwnDescriptorsOn(dir / "JOB7.PRN"), 0);
}

// A path too long for spoolFilePath would be followed under its cut-off form, a different file,
// and its data would end early: such a path is not opened at all.
TEST(CPrintClassTest, PathLongerThanTheBufferIsRefused) {
  TempDir dir;
  std::filesystem::path deep = dir.path();
  while (deep.string().size() < 300) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  WriteFile(deep / "JOB8.PRN", "data");

  CPrintClass reader;
  EXPECT_LT(reader.OpenSpoolFile(Path(deep / "JOB8.PRN")), 0);
  char buffer[16];
  EXPECT_LT(reader.ReadSpoolFile(buffer, sizeof buffer), 0);
  EXPECT_EQ(reader.PrintJob(nullptr, Path(deep / "JOB8.PRN"), nullptr), kStatusOk);
  EXPECT_EQ(OwnDescriptorsOn(deep / "JOB8.PRN"), 0);
}

// Whatever a user of the spool directory puts under a print file's name, only a regular file
// reached without a link opens; anything else fails as a missing file does, without blocking
// and without a byte read, and the consumer returns at once.
TEST(CPrintClassTest, OnlyARegularFileOpens) {
  TempDir dir;
  WriteFile(dir / "secret", "not this job's data");
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"FIFO", [](const auto& path) { return mkfifo(path.c_str(), 0600) == 0; }},
      {"link to a file",
       [&](const auto& path) { return symlink((dir / "secret").c_str(), path.c_str()) == 0; }},
      {"link to /dev/zero",
       [](const auto& path) { return symlink("/dev/zero", path.c_str()) == 0; }},
      {"directory", [](const auto& path) { return mkdir(path.c_str(), 0700) == 0; }},
      {"character device",
       [](const auto& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
  };
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / ("JOB" + std::to_string(++job) + ".PRN");
    if (!c.make(file)) {
      if (std::string(c.name) == "character device") continue;  // not allowed to make one here
      FAIL() << "cannot make it: " << strerror(errno);
    }
    // A FIFO opened without care blocks every open; writers that come and go free a stuck test.
    const auto unless_ready = [&](auto& pending) {
      if (pending.wait_for(kDeadline) == std::future_status::ready) return;
      ADD_FAILURE() << "blocked";
      while (pending.wait_for(milliseconds(100)) != std::future_status::ready) {
        close(open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    };
    CPrintClass reader;
    auto opened = std::async(std::launch::async, [&] {
      std::string bytes(64, '\0');
      const int open_result = reader.OpenSpoolFile(Path(file));
      const int read_result = reader.ReadSpoolFile(bytes.data(), 64);
      return std::make_pair(open_result, read_result);
    });
    unless_ready(opened);
    const auto [open_result, read_result] = opened.get();
    EXPECT_LT(read_result, 0);
    EXPECT_LT(open_result, 0);
    // Consuming what did open could take for ever (/dev/zero): the failure is shown already.
    if (open_result >= 0) continue;

    CPrintClass consumer;
    auto consumed = std::async(std::launch::async,
                               [&] { return consumer.PrintJob(nullptr, Path(file), nullptr); });
    unless_ready(consumed);
    EXPECT_EQ(consumed.get(), kStatusOk);
  }
  EXPECT_EQ(ReadFile(dir / "secret"), "not this job's data");
}

// A file put in the print file's place while the follower waits is not the job's: the data ends
// there, as for a deleted file, and none of the newcomer's bytes are read.
TEST(CPrintClassTest, AFileSwappedInWhileFollowedEndsTheData) {
  const char* const swaps[] = {"another file renamed over it", "a link renamed over it"};
  for (const std::string swap : swaps) {
    SCOPED_TRACE(swap);
    TempDir dir;
    const auto file = dir / "JOB.PRN";
    WriteFile(dir / "other", "abcdef and far more than the job ever held");
    CPrintClass reader;
    std::future<ReadResult> pending;
    WriterProcess writer(file);
    writer.Append("abc");
    ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
    EXPECT_EQ(ReadOnce(reader, 64).bytes, "abc");

    pending = ReadAsync(reader, 64);
    WaitForOwnDescriptors(file, 0);
    if (swap == "a link renamed over it") {
      ASSERT_EQ(symlink((dir / "other").c_str(), (dir / "link").c_str()), 0);
      ASSERT_EQ(rename((dir / "link").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(rename((dir / "other").c_str(), file.c_str()), 0);
    }
    writer.Append("def");  // the driver goes on writing the file it has, now nameless
    const ReadResult end = Await(pending);
    EXPECT_EQ(end.result, 0);
    EXPECT_EQ(end.bytes, "");
    EXPECT_LT(ReadOnce(reader, 64).result, 0) << "the swapped-in file was opened";
  }
}

// A driver that holds the print file without writing to it keeps the device-access lock of the
// job that follows it: after "PrintFileStallTimeoutSeconds" the follower gives up with an error.
TEST(CPrintClassTest, ADriverThatHoldsTheFileWithoutWritingFailsTheReadAtTheBound) {
  TempDir dir;
  RegistryWriter registry(dir / "registry.reg");
  registry.SetDword("PrintFileStallTimeoutSeconds", 1);
  const ScopedEnv registry_env("KVSPL_REGISTRY", registry.file().string());
  const auto file = dir / "JOB.PRN";
  CPrintClass reader;
  std::future<ReadResult> pending;
  WriterProcess writer(file);
  writer.Append("abc");
  ASSERT_EQ(reader.OpenSpoolFile(Path(file)), 0);
  EXPECT_EQ(ReadOnce(reader, 64).bytes, "abc");
  EXPECT_FALSE(reader.StallBoundReached());

  // New data within the bound is still taken.
  pending = ReadAsync(reader, 64);
  WaitForOwnDescriptors(file, 0);
  writer.Append("def");
  EXPECT_EQ(ReadBurst(reader, pending, 3), "def");
  EXPECT_FALSE(reader.StallBoundReached());

  const auto started = Clock::now();
  pending = ReadAsync(reader, 64);
  const ReadResult stalled = Await(pending);
  EXPECT_LT(stalled.result, 0);
  EXPECT_GE(stalled.finished - started, seconds(1));
  EXPECT_TRUE(reader.StallBoundReached());
  EXPECT_TRUE(writer.holding());
  reader.CloseSpoolFile();
  EXPECT_EQ(OwnDescriptorsOn(file), 0);

  // The consumer gives up on the same bound.
  CPrintClass consumer;
  EXPECT_EQ(consumer.PrintJob(nullptr, Path(file), nullptr), kStatusOk);
  EXPECT_TRUE(consumer.StallBoundReached());
}

TEST(CPrintClassTest, NoTransportForOtherPortTypes) {
  for (const uint32_t port_type : {0u, 2u, 3u, 5u, 7u, 100u, 0x80000000u, 0xFFFFFFFFu}) {
    CPrintClass* transport = CreatePrintClass(port_type);
    EXPECT_EQ(transport, nullptr) << "port type " << port_type;
    DeletePrintClass(transport);
  }
}

}  // namespace
}  // namespace kvspl::test
