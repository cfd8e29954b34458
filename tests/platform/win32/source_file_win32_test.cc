#include "platform/source_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>

#include "platform/local_time.h"
#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(SourceFileWin32Test, AFileStillOpenForWritingIsNotPacked) {
  TempDir dir;
  const auto path = dir / "job.prn";
  WriteFile(path, "");
  SourceFile::OpenError error = SourceFile::OpenError::kNone;
  {
    // Share modes are enforced between handles of this process too.
    TestHandle writer(OpenForWriting(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    ASSERT_TRUE(writer.valid());
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writer.get(), "print data", 10, &written, nullptr));
    EXPECT_FALSE(SourceFile::Open(WidePath(path), &error));
    EXPECT_EQ(error, SourceFile::OpenError::kBeingWritten);
    EXPECT_FALSE(SourceFile::WaitUntilNotBeingWritten(WidePath(path), Deadline::In({})));
  }
  EXPECT_TRUE(SourceFile::WaitUntilNotBeingWritten(WidePath(path)));
  auto file = SourceFile::Open(WidePath(path), &error);
  ASSERT_TRUE(file);
  EXPECT_EQ(error, SourceFile::OpenError::kNone);
  EXPECT_EQ(file->Size(), 10u);
  char buffer[32] = {};
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 10);
  EXPECT_EQ(std::string(buffer, 10), "print data");
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 0);

  // Written moments ago: the local date of now, give or take a day turning over.
  const auto now = ToLocalCalendar(static_cast<int64_t>(std::time(nullptr)));
  ASSERT_TRUE(now);
  const LocalDateTime modified = file->ModificationTime();
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    return FromLocalCalendar(calendar).value_or(0);
  };
  const int64_t modified_seconds = at(modified.year, modified.month, modified.day, modified.hour,
                                      modified.minute, modified.second);
  const int64_t now_seconds = at(now->tm_year + 1900, now->tm_mon + 1, now->tm_mday, now->tm_hour,
                                 now->tm_min, now->tm_sec);
  EXPECT_LE(modified_seconds, now_seconds + 5);
  EXPECT_GE(modified_seconds, now_seconds - 600);
}

TEST(SourceFileWin32Test, OnlyPlainFilesOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.prn");
  SourceFile::OpenError error = SourceFile::OpenError::kNone;
  EXPECT_FALSE(SourceFile::Open(WidePath(dir / "folder.prn"), &error));
  EXPECT_EQ(error, SourceFile::OpenError::kCannotOpen);
  EXPECT_FALSE(SourceFile::Open(WidePath(dir / "missing.prn"), &error));
  EXPECT_EQ(error, SourceFile::OpenError::kCannotOpen);
  // A missing file has no writer, so there is nothing to wait for; only Open reports the failure.
  EXPECT_TRUE(SourceFile::WaitUntilNotBeingWritten(WidePath(dir / "missing.prn")));
  EXPECT_FALSE(SourceFile::Open(u"NUL", &error));
  EXPECT_EQ(error, SourceFile::OpenError::kCannotOpen);
}

TEST(SourceFileWin32Test, ALinkIsNeverFollowed) {
  TempDir dir;
  SourceFile::OpenError error = SourceFile::OpenError::kNone;
  // The target is an ordinary file, so the refusal below is due to the link.
  WriteFile(dir / "secret.txt", "private");
  if (!MakeFileLink(dir / "link.prn", dir / "secret.txt")) {
    GTEST_SKIP() << "no symbolic link could be made here (error " << GetLastError() << ")";
  }
  EXPECT_FALSE(SourceFile::Open(WidePath(dir / "link.prn"), &error));
  EXPECT_EQ(error, SourceFile::OpenError::kCannotOpen);
}

}  // namespace
}  // namespace kvspl::test
