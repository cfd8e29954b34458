/*
 * Checks how SpoolFile reads a file that is still growing and how it recognizes that file again
 * after a close. Open remembers which file it got, and Reopen and SizeIfSameFile later compare the
 * file under the name with it, so a replacement or a link under the same name is turned away. The
 * other cases cover an object that was never opened, and names that lead to folders, devices or
 * links.
 */
#include "platform/spool_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// One read of at most `size` bytes. An empty string means the end of the file and "<error>" a
// failed read, so a comparison cannot confuse the two.
std::string ReadSome(SpoolFile& file, size_t size) {
  std::string bytes(size, '\0');
  const int64_t got = file.Read(bytes.data(), size);
  if (got < 0) return "<error>";
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

// Writes at the handle's current position. A failed ASSERT here leaves only this helper, not the
// test that called it.
void Append(HANDLE writer, const std::string& bytes) {
  DWORD written = 0;
  ASSERT_TRUE(
      ::WriteFile(writer, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  ASSERT_EQ(written, bytes.size());
}

TEST(SpoolFileWin32Test, FollowsAFileTheDriverIsStillWriting) {
  TempDir dir;
  const auto path = dir / "job.prn";
  // The driver's handle: it shares reading and deletion only, as print drivers do.
  TestHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid());
  Append(writer.get(), "first ");

  SpoolFile file;
  // The writer holds write access, so Windows grants this open only if SpoolFile in turn shares
  // writing.
  ASSERT_TRUE(file.Open(WidePath(path)));
  EXPECT_EQ(SpoolFile::Examine(WidePath(path)), SpoolFile::Kind::kRegularFile);
  EXPECT_EQ(ReadSome(file, 100), "first ");
  EXPECT_EQ(ReadSome(file, 100), "");  // the end of what is there now
  // Having met the end once must not stop the reader from seeing bytes added later.
  Append(writer.get(), "second");
  // "first " and "second" are 6 bytes each, so 12, although the reader has consumed only 6.
  EXPECT_EQ(file.SizeIfSameFile(WidePath(path)), 12);
  EXPECT_EQ(ReadSome(file, 100), "second");
  EXPECT_EQ(file.Tell(), 12);
  // Offset 3 of "first second" is the "s" of "first"; four bytes from there are "st s".
  ASSERT_TRUE(file.Seek(3));
  EXPECT_EQ(ReadSome(file, 4), "st s");

  // Closed between reads, reopened at 0 for the same file.
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(file.Reopen(WidePath(path)));
  EXPECT_EQ(file.Tell(), 0);
  EXPECT_EQ(ReadSome(file, 5), "first");
}

TEST(SpoolFileWin32Test, AFileSwappedInUnderTheNameCountsAsGone) {
  TempDir dir;
  WriteFile(dir / "job.prn", "original");
  WriteFile(dir / "other.prn", "impostor!");
  SpoolFile file;
  ASSERT_TRUE(file.Open(WidePath(dir / "job.prn")));
  file.Close();
  ASSERT_TRUE(MoveFileExW((dir / "other.prn").c_str(), (dir / "job.prn").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  // The name now leads to a readable file of 9 bytes; -1 shows that identity counts, not the name.
  EXPECT_EQ(file.SizeIfSameFile(WidePath(dir / "job.prn")), -1);
  EXPECT_FALSE(file.Reopen(WidePath(dir / "job.prn")));
  EXPECT_FALSE(file.IsOpen());
  // Gone altogether.
  std::filesystem::remove(dir / "job.prn");
  EXPECT_EQ(file.SizeIfSameFile(WidePath(dir / "job.prn")), -1);
  EXPECT_EQ(SpoolFile::Examine(WidePath(dir / "job.prn")), SpoolFile::Kind::kMissing);
  EXPECT_FALSE(file.Open(WidePath(dir / "job.prn")));
}

TEST(SpoolFileWin32Test, AClosedFileAnswersWithFailures) {
  SpoolFile file;
  char byte = 0;
  EXPECT_LT(file.Read(&byte, 1), 0);
  EXPECT_EQ(file.Tell(), -1);
  EXPECT_FALSE(file.Seek(0));
  EXPECT_EQ(file.SizeIfSameFile(u"C:\\nothing.prn"), -1);
  EXPECT_FALSE(file.Reopen(u"C:\\nothing.prn"));
  // Close must be harmless on a file that was never opened, and when repeated.
  file.Close();
  file.Close();
}

TEST(SpoolFileWin32Test, DirectoriesAndDevicesDoNotOpen) {
  TempDir dir;
  std::filesystem::create_directory(dir / "job.prn");
  SpoolFile file;
  EXPECT_FALSE(file.Open(WidePath(dir / "job.prn")));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(SpoolFile::Examine(WidePath(dir / "job.prn")), SpoolFile::Kind::kOther);
  EXPECT_FALSE(file.Open(u"NUL"));
  EXPECT_FALSE(file.Open(u"\\\\.\\NUL"));
}

TEST(SpoolFileWin32Test, ALinkIsNeverFollowed) {
  TempDir dir;
  WriteFile(dir / "secret.txt", "not for the spool");
  if (!MakeFileLink(dir / "job.prn", dir / "secret.txt")) {
    GTEST_SKIP() << "no symbolic link could be made here (error " << GetLastError() << ")";
  }
  SpoolFile file;
  // Examine judges the link itself; following it would give kRegularFile.
  EXPECT_EQ(SpoolFile::Examine(WidePath(dir / "job.prn")), SpoolFile::Kind::kOther);
  EXPECT_FALSE(file.Open(WidePath(dir / "job.prn")));
  // A link swapped in for an opened file is not the same file either.
  WriteFile(dir / "real.prn", "data");
  ASSERT_TRUE(file.Open(WidePath(dir / "real.prn")));
  file.Close();
  // The name must be free before a link can be created under it.
  ASSERT_TRUE(DeleteFileW((dir / "real.prn").c_str()));
  ASSERT_TRUE(MakeFileLink(dir / "real.prn", dir / "secret.txt"));
  EXPECT_FALSE(file.Reopen(WidePath(dir / "real.prn")));
  EXPECT_EQ(file.SizeIfSameFile(WidePath(dir / "real.prn")), -1);
}

}  // namespace
}  // namespace kvspl::test
