#include "platform/writable_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/operating_system.h"
#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(WritableFileWin32Test, HeldOpenUntilClosed) {
  TempDir dir;
  const auto path = dir / "job.prn";
  auto file = WritableFile::Create(WidePath(path));
  ASSERT_TRUE(file);
  EXPECT_TRUE(std::filesystem::exists(path));  // a watcher sees it appear at once
  ASSERT_TRUE(file->Append("part one, ", 10));
  ASSERT_TRUE(file->Append("part two", 8));
  // Readable while held, as the agent reads a file the driver still writes.
  EXPECT_EQ(ReadFile(path), "part one, part two");
  EXPECT_TRUE(OperatingSystem().IsFileInUse(WidePath(path)));
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(file->Close());  // further calls do nothing
  EXPECT_FALSE(file->Append("late", 4));
  EXPECT_FALSE(OperatingSystem().IsFileInUse(WidePath(path)));
  EXPECT_EQ(ReadFile(path), "part one, part two");
}

TEST(WritableFileWin32Test, NeverOverwrites) {
  TempDir dir;
  WriteFile(dir / "job.prn", "existing");
  EXPECT_FALSE(WritableFile::Create(WidePath(dir / "job.prn")));
  EXPECT_EQ(ReadFile(dir / "job.prn"), "existing");
  EXPECT_FALSE(WritableFile::Create(WidePath(dir / "missing" / "job.prn")));
}

}  // namespace
}  // namespace kvspl::test
