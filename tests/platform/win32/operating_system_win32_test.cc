/*
 * Checks two file services on real files: telling whether somebody holds a file open, and deleting
 * the files of a folder that match a pattern. The in-use probe is tried against handles with
 * different access and sharing, each closed again to see the answer turn back. Deletion is judged
 * both by its result and by the names left in the folder, since a call that reports failure may
 * still have removed some files.
 */
#include "platform/operating_system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(OperatingSystemWin32Test, AFileIsInUseWhileAnyHandleHoldsIt) {
  TempDir dir;
  const auto path = dir / "job.tkt";
  WriteFile(path, "ticket");
  const OperatingSystem os;
  EXPECT_FALSE(os.IsFileInUse(WidePath(path)));
  // A missing file counts as not in use, so this answer alone does not tell that the file exists.
  EXPECT_FALSE(os.IsFileInUse(WidePath(dir / "missing.tkt")));

  // Whatever the holder shares and whatever it asked for, the probe sees it. Wine enforces share
  // modes between handles of one process, so the holder can be a handle of ours.
  struct Holder {
    DWORD access;
    DWORD share;
  };
  // The rows that share everything are the hard ones: an open that shares everything itself would
  // succeed beside them and miss the holder. The last row shares nothing, so even opening the file
  // for reading fails.
  const Holder holders[] = {
      {GENERIC_WRITE, FILE_SHARE_READ},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_READ, 0},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(testing::Message()
                 << "access " << std::hex << holder.access << " share " << holder.share);
    {
      // The inner scope closes this handle before the check after it, which expects the file to be
      // free again.
      TestHandle held(CreateFileW(path.c_str(), holder.access, holder.share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(held.valid());
      EXPECT_TRUE(os.IsFileInUse(WidePath(path)));
    }
    EXPECT_FALSE(os.IsFileInUse(WidePath(path)));
  }
}

// The result is compared with lists in ascending order, so the order ListDir gives matters as well
// as the names.
std::vector<std::string> Names(const TempDir& dir) { return ListDir(dir.path()); }

TEST(OperatingSystemWin32Test, DeleteDirectoryRemovesMatchingFilesOnly) {
  struct Case {
    const char16_t* pattern;
    std::vector<std::string> left;
  };
  // Matching ignores case and covers the whole name: "*.TKT" takes a.tkt and b.TKT but leaves
  // keep.tkt.bak. "?.tkt" asks for one character before the dot. The folder sub.tkt fits several
  // patterns and must stay in each case, with its contents.
  const Case cases[] = {
      {u"*.TKT", {"job.prn", "keep.tkt.bak", "sub.tkt"}},
      {u"*.prn", {"a.tkt", "b.TKT", "keep.tkt.bak", "sub.tkt"}},
      {u"?.tkt", {"job.prn", "keep.tkt.bak", "sub.tkt"}},
      {u"*", {"sub.tkt"}},
      {u"nothing*", {"a.tkt", "b.TKT", "job.prn", "keep.tkt.bak", "sub.tkt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CKString(c.pattern).ToUtf8());
    // A fresh folder for each case, because the case before has deleted part of its files.
    TempDir dir;
    for (const char* name : {"a.tkt", "b.TKT", "job.prn", "keep.tkt.bak"})
      WriteFile(dir / name, "");
    std::filesystem::create_directory(dir / "sub.tkt");
    WriteFile(dir / "sub.tkt" / "inner.tkt", "");
    // The agent's directory text ends with a backslash; both spellings work.
    const std::wstring folder = dir.path().wstring() + L"\\";
    // True is expected for "nothing*" too: matching no file is a success.
    EXPECT_TRUE(OperatingSystem::DeleteDirectory(WidePath(folder), c.pattern));
    EXPECT_EQ(Names(dir), c.left);
    EXPECT_TRUE(std::filesystem::exists(dir / "sub.tkt" / "inner.tkt"));
  }
}

TEST(OperatingSystemWin32Test, DeleteDirectoryReportsWhatItCouldNotDo) {
  TempDir dir;
  // A missing folder is a failure, unlike an existing folder in which nothing matches.
  EXPECT_FALSE(OperatingSystem::DeleteDirectory(WidePath(dir / "missing"), u"*"));
  WriteFile(dir / "held.tkt", "");
  WriteFile(dir / "free.tkt", "");
  {
    // A holder that does not share deletion keeps its file; the others still go.
    TestHandle held(CreateFileW((dir / "held.tkt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(OperatingSystem::DeleteDirectory(WidePath(dir.path()), u"*.tkt"));
    EXPECT_EQ(Names(dir), std::vector<std::string>{"held.tkt"});
  }
  // The same call succeeds once the holder's handle is closed, so the earlier failure came from
  // the handle and not from the file.
  EXPECT_TRUE(OperatingSystem::DeleteDirectory(WidePath(dir.path()), u"*.tkt"));
  EXPECT_TRUE(Names(dir).empty());
}

}  // namespace
}  // namespace kvspl::test
