// What the directory watch promises on both systems.

#include "platform/directory_watch.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/directory_watch_fixture.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST_F(DirectoryWatchTest, ReportsFileNameChangesAsRecords) {
  // Made outside the watched directory, so this write must leave no record; the file counts only
  // once it is moved in below.
  WriteFile(elsewhere_ / "in.TKT", "t");
  WriteFile(dir_ / "JOB1.TKT", "t");
  WriteFile(dir_ / "JOB1.TKT", "content changes are not name changes");
  std::filesystem::rename(dir_ / "JOB1.TKT", dir_ / "JOB2.tkt");
  std::filesystem::create_directory(dir_ / "sub");  // directories are not files
  std::filesystem::rename(dir_ / "sub", dir_ / "sub2");
  // A move across the directory's border has only one end inside, so it is reported as a plain add
  // here and a plain remove on the next line, not as half of a rename.
  std::filesystem::rename(elsewhere_ / "in.TKT", dir_ / "in.TKT");
  std::filesystem::rename(dir_ / "JOB2.tkt", elsewhere_ / "out.tkt");
  std::filesystem::remove(dir_ / "in.TKT");
  // One letter outside ASCII and one outside Latin-1 show that names arrive as whole UTF-16 units.
  WriteFile(dir_.path() / std::filesystem::path(u"J\u00f6b\u2713.PRN"), "");

  const Changes expected = {
      {kAdded, u"JOB1.TKT"},           {kRenamedOldName, u"JOB1.TKT"},
      {kRenamedNewName, u"JOB2.tkt"},  {kAdded, u"in.TKT"},
      {kRemoved, u"JOB2.tkt"},         {kRemoved, u"in.TKT"},
      {kAdded, u"J\u00f6b\u2713.PRN"},
  };
  EXPECT_EQ(Collect(expected.size()), expected);
}

TEST_F(DirectoryWatchTest, QuietDirectoryTimesOut) {
  std::filesystem::create_directory(dir_ / "sub");  // not a file: does not complete the request
  Changes changes;
  EXPECT_EQ(watch_->Wait(100, &changes), DirectoryWatch::WaitResult::kTimedOut);
  WriteFile(dir_ / "late.TKT", "");
  EXPECT_EQ(Collect(1), (Changes{{kAdded, u"late.TKT"}}))
      << "the request is still outstanding after the time-out";
}

TEST_F(DirectoryWatchTest, OneRequestAtATime) {
  EXPECT_FALSE(watch_->Request());
  WriteFile(dir_ / "one.TKT", "");
  EXPECT_EQ(Collect(1), (Changes{{kAdded, u"one.TKT"}}));
  Changes changes;
  // A freshly opened watch has no request yet, so Wait must fail at once instead of reporting a
  // time-out.
  watch_ = DirectoryWatch::Open(Path(dir_.path()));
  EXPECT_EQ(watch_->Wait(0, &changes), DirectoryWatch::WaitResult::kFailed);
  EXPECT_EQ(watch_->failure(), "no change request outstanding");
}

TEST_F(DirectoryWatchTest, ClosingWithARequestOutstandingLetsGoOfTheDirectory) {
  // An open handle can keep a directory's name alive on Windows, so the removal and the
  // disappearance are both checked after the watch is destroyed.
  watch_.reset();
  std::error_code error;
  std::filesystem::remove(dir_.path(), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(std::filesystem::exists(dir_.path()));
}

TEST(DirectoryWatchOpenTest, DirectoryThatCannotBeWatchedFailsAtOnce) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  // The empty last component gives the missing path a trailing separator.
  for (const auto& path : {dir / "missing" / "", dir / "plain"}) {
    // Open hands back a watch object even for a bad path; the failure shows in Request and Wait,
    // and Wait must not sit out its long limit.
    auto watch = DirectoryWatch::Open(Path(path));
    EXPECT_FALSE(watch->Request()) << path;
    Changes changes;
    EXPECT_EQ(watch->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kFailed) << path;
    EXPECT_FALSE(watch->failure().empty()) << path;
  }
}

}  // namespace
}  // namespace kvspl::test
