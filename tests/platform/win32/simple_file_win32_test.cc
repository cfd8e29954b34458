/*
 * Checks stateless file queries and deletion by path: existence, size, identity and the listing of
 * a folder. Identity belongs to the file and not to its name, so it stays the same across
 * spellings of a path and moves along when a file is renamed. Failures come back as plain values:
 * false, -1, an empty optional or an empty list. Raw Windows handles and moves set up the states
 * under test.
 */
#include "platform/simple_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h names DeleteFile as a macro, which would rename SimpleFile::DeleteFile.
#undef DeleteFile

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(SimpleFileWin32Test, ExistenceSizeAndDeletion) {
  TempDir dir;
  WriteFile(dir / "a.prn", "12345");
  const CKString path = WidePath(dir / "a.prn");
  EXPECT_TRUE(SimpleFile::DoesFileExist(path));
  // A folder counts as existing too, so a true answer does not promise a file that can be read.
  EXPECT_TRUE(SimpleFile::DoesFileExist(WidePath(dir.path())));
  EXPECT_EQ(SimpleFile::GetFileSize(path), 5);
  EXPECT_TRUE(SimpleFile::DeleteFile(path));
  EXPECT_FALSE(SimpleFile::DoesFileExist(path));
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(SimpleFile::GetFileSize(path), -1);
  EXPECT_FALSE(SimpleFile::DeleteFile(path));
}

TEST(SimpleFileWin32Test, SizeOfAFileStillOpenForWriting) {
  TempDir dir;
  WriteFile(dir / "growing.prn", "");
  TestHandle writer(OpenForWriting(dir / "growing.prn", FILE_SHARE_READ | FILE_SHARE_DELETE));
  ASSERT_TRUE(writer.valid());
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.get(), "abcdefgh", 8, &written, nullptr));
  // The writer is still open here. On NTFS the size in a folder's listing may lag behind until the
  // handle is closed, so a size taken from there could still read 0 and not 8.
  EXPECT_EQ(SimpleFile::GetFileSize(WidePath(dir / "growing.prn")), 8);
}

TEST(SimpleFileWin32Test, IdentityIsTheSameForEverySpellingOfThePath) {
  TempDir dir;
  WriteFile(dir / "t.tkt", "x");
  const auto plain = SimpleFile::GetFileIdentity(WidePath(dir / "t.tkt"));
  ASSERT_TRUE(plain);
  const std::wstring base = dir.path().wstring();
  // The spellings vary a doubled separator, a forward slash, and a "." step together with upper
  // case; comparing path texts would call them three different files.
  for (const std::wstring& spelling :
       {base + L"\\\\t.tkt", base + L"/t.tkt", base + L"\\.\\T.TKT"}) {
    SCOPED_TRACE(std::filesystem::path(spelling).string());
    const auto other = SimpleFile::GetFileIdentity(WidePath(spelling));
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, *plain);
  }
}

TEST(SimpleFileWin32Test, IdentityTellsFilesApartAndFollowsAReplace) {
  TempDir dir;
  WriteFile(dir / "a", "1");
  WriteFile(dir / "b", "2");
  const auto a = SimpleFile::GetFileIdentity(WidePath(dir / "a"));
  const auto b = SimpleFile::GetFileIdentity(WidePath(dir / "b"));
  const auto folder = SimpleFile::GetFileIdentity(WidePath(dir.path()));
  // All three must be present before they are dereferenced below.
  ASSERT_TRUE(a && b && folder);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *folder);
  // b moved over a: the name a now stands for b's file.
  ASSERT_TRUE(MoveFileExW((dir / "b").c_str(), (dir / "a").c_str(), MOVEFILE_REPLACE_EXISTING));
  const auto replaced = SimpleFile::GetFileIdentity(WidePath(dir / "a"));
  ASSERT_TRUE(replaced);
  // The moved file brings its identity along, so a caller that remembered the old identity of "a"
  // can tell that the file behind the name was exchanged.
  EXPECT_EQ(*replaced, *b);
  EXPECT_NE(*replaced, *a);
  EXPECT_FALSE(SimpleFile::GetFileIdentity(WidePath(dir / "b")));
}

TEST(SimpleFileWin32Test, ListFilesLeavesDirectoriesOut) {
  TempDir dir;
  WriteFile(dir / "one.tkt", "");
  WriteFile(dir / "two.prn", "");
  std::filesystem::create_directory(dir / "sub.tkt");
  // The folder is given without and with a closing backslash, and both must list the same names.
  for (const std::wstring& folder : {dir.path().wstring(), dir.path().wstring() + L"\\"}) {
    std::vector<CKString> names = SimpleFile::ListFiles(WidePath(folder));
    std::vector<std::string> texts;
    for (const CKString& name : names) texts.push_back(name.ToUtf8());
    // Sorted because the order of the listing is not part of what is checked.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"one.tkt", "two.prn"}));
  }
  // A missing folder gives an empty list, the same as a folder without files, so callers cannot
  // tell the two apart by this call.
  EXPECT_TRUE(SimpleFile::ListFiles(WidePath(dir / "missing")).empty());
}

}  // namespace
}  // namespace kvspl::test
