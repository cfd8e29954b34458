#include "platform/source_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

SourceFile::OpenError TryOpen(const std::filesystem::path& path) {
  SourceFile::OpenError error = SourceFile::OpenError::kNone;
  const auto file = SourceFile::Open(Path(path), &error);
  EXPECT_EQ(file != nullptr, error == SourceFile::OpenError::kNone);
  return error;
}

TEST(SourceFileTest, RefusedOnlyWhileSomeoneWrites) {
  TempDir dir;
  const auto file = dir / "JOB.PRN";
  WriteFile(file, "0123456789");
  EXPECT_EQ(TryOpen(file), SourceFile::OpenError::kNone);

  const int reader = open(file.c_str(), O_RDONLY);
  EXPECT_EQ(TryOpen(file), SourceFile::OpenError::kNone);  // readers share it
  const int writer = open(file.c_str(), O_WRONLY | O_APPEND);
  EXPECT_EQ(TryOpen(file), SourceFile::OpenError::kBeingWritten);
  close(writer);
  close(reader);
  EXPECT_EQ(TryOpen(file), SourceFile::OpenError::kNone);

  EXPECT_EQ(TryOpen(dir / "missing"), SourceFile::OpenError::kCannotOpen);
  EXPECT_EQ(TryOpen(dir.path()), SourceFile::OpenError::kCannotOpen);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(TryOpen(dir / "fifo"), SourceFile::OpenError::kCannotOpen);  // and does not block
  // A link is never followed, not even to a file that would open by its own name.
  std::filesystem::create_symlink(file, dir / "link");
  EXPECT_EQ(TryOpen(dir / "link"), SourceFile::OpenError::kCannotOpen);

  const auto source = SourceFile::Open(Path(file), nullptr);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Size(), 10u);
  char buffer[16] = {};
  EXPECT_EQ(source->Read(buffer, 4), 4);
  EXPECT_EQ(source->Read(buffer + 4, sizeof buffer - 4), 6);
  EXPECT_EQ(source->Read(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "0123456789");
}

// Without the right to take a lease (not the owner, no CAP_LEASE) writers are found through
// /proc. Run in a child that gives up CAP_LEASE; needs root to set it up.
TEST(SourceFileTest, FindsWritersThroughProcWithoutLeaseRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const auto file = dir / "JOB.PRN";
  WriteFile(file, "data");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (!DropCapabilities({CAP_LEASE})) _exit(2);
    const int probe = open(file.c_str(), O_RDONLY);
    if (fcntl(probe, F_SETLEASE, F_RDLCK) == 0 || errno != EACCES) _exit(3);
    close(probe);

    const int reader = open(file.c_str(), O_RDONLY);
    if (!SourceFile::Open(Path(file), nullptr)) _exit(4);  // a reader is no writer
    const int writer = open(file.c_str(), O_RDWR);
    SourceFile::OpenError error = SourceFile::OpenError::kNone;
    if (SourceFile::Open(Path(file), &error) || error != SourceFile::OpenError::kBeingWritten) {
      _exit(5);
    }
    close(writer);
    close(reader);
    _exit(SourceFile::Open(Path(file), nullptr) ? 0 : 6);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SourceFileTest, WaitReturnsOnceTheWriterLetsGo) {
  TempDir dir;
  const auto file = dir / "JOB.PRN";
  WriteFile(file, "data");
  SourceFile::WaitUntilNotBeingWritten(Path(file));          // nobody writes: at once
  SourceFile::WaitUntilNotBeingWritten(Path(dir / "gone"));  // nothing to wait for

  const int writer = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_when_wait_returned{false};
  std::thread waiter([&] {
    SourceFile::WaitUntilNotBeingWritten(Path(file));
    closed_when_wait_returned = closed.load();
  });
  closed = true;
  close(writer);
  waiter.join();
  EXPECT_TRUE(closed_when_wait_returned);

  // A deadline ends the wait for a writer that keeps the file.
  const int keeper = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(keeper, 0);
  EXPECT_FALSE(SourceFile::WaitUntilNotBeingWritten(Path(file),
                                                    Deadline::In(std::chrono::milliseconds(200))));
  close(keeper);
  EXPECT_TRUE(SourceFile::WaitUntilNotBeingWritten(Path(file),
                                                   Deadline::In(std::chrono::milliseconds(200))));
}

}  // namespace
}  // namespace kvspl::test
