// DurableFile across power cuts, on the power-cut file system (support/power_cut_fs.h): a cut
// before every operation a Replace and its Appends make, and flushes that fail or find the disk
// full. Also the few rules of the file system itself that these tests rely on.

#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/power_cut_fs.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using Loss = PowerCutFs::Loss;
using Op = PowerCutFs::Op;

#define SKIP_WITHOUT_FUSE() \
  if (const auto why = PowerCutFs::Unavailable()) GTEST_SKIP() << *why

// Writes `bytes` to `path` and flushes the file, and the directory when asked.
void WriteFlushed(const fs::path& path, const std::string& bytes, bool flush_directory) {
  WriteFile(path, bytes);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsync(fd), 0);
  close(fd);
  if (flush_directory) {
    const int directory = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    EXPECT_EQ(fsync(directory), 0);
    close(directory);
  }
}

std::string ContentsOrMissing(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) ? ReadFile(path) : "(missing)";
}

TEST(PowerCutFsTest, ACutKeepsWhatWasFlushedAndNothingElse) {
  SKIP_WITHOUT_FUSE();
  TempDir mount;
  PowerCutFs disk(mount.path());
  const fs::path root = mount.path();
  WriteFlushed(root / "renamed", "renamed, the directory not flushed after", true);
  WriteFlushed(root / "removed", "removed, the directory not flushed after", true);
  WriteFlushed(root / "named-only", "", true);
  WriteFile(root / "named-only", "written after its name was flushed, never flushed itself");

  // A failed flush loses its pages for good: the next one succeeds without writing them.
  WriteFlushed(root / "failed", "first, on the disk", true);
  disk.FailFlushes("failed");
  WriteFile(root / "failed", "second, in the cache only");
  const int failed = open((root / "failed").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(failed, 0);
  EXPECT_EQ(fsync(failed), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fsync(failed), 0) << "a flush after a failed one succeeds";
  close(failed);

  // A directory's flush makes its names durable, and of the files only those flushed.
  WriteFlushed(root / "whole", "flushed, and its directory after", true);
  WriteFlushed(root / "late", "flushed, its directory not after", false);
  fs::rename(root / "renamed", root / "new-name");
  fs::remove(root / "removed");

  disk.Reboot();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"renamed", "renamed, the directory not flushed after"},
      {"new-name", "(missing)"},
      {"removed", "removed, the directory not flushed after"},
      {"named-only", ""},
      {"failed", std::string("first, on the disk\0\0\0\0\0\0\0", 25)},
      {"whole", "flushed, and its directory after"},
      {"late", "(missing)"},
  };
  for (const auto& [name, contents] : expected) {
    EXPECT_EQ(ContentsOrMissing(root / name), contents) << name << "\n" << disk.History();
  }
}

TEST(PowerCutFsTest, RenumberingGivesNewInodeNumbersButTheRootsAtEveryMount) {
  SKIP_WITHOUT_FUSE();
  TempDir mount;
  PowerCutFs disk(mount.path(), {.renumber = true});
  WriteFlushed(mount / "file", "kept", true);
  struct stat root_before {
  }, file_before{}, root_after{}, file_after{};
  ASSERT_EQ(stat(mount.path().c_str(), &root_before), 0);
  ASSERT_EQ(stat((mount / "file").c_str(), &file_before), 0);
  disk.Reboot();
  ASSERT_EQ(stat(mount.path().c_str(), &root_after), 0);
  ASSERT_EQ(stat((mount / "file").c_str(), &file_after), 0);
  EXPECT_EQ(root_before.st_ino, root_after.st_ino);
  EXPECT_NE(file_before.st_ino, file_after.st_ino);
  EXPECT_EQ(file_before.st_mtim.tv_nsec, file_after.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(mount / "file"), "kept");
}

// A Replace over an old file, then two Appends; the power goes before each operation they make,
// in turn. The file then holds the old contents or the new ones whole, with every Append that
// returned true, and of the Append under way at most a beginning (or zeros, where a page of it
// never reached the disk).
TEST(DurableFilePowerCutTest, EveryCutLeavesTheOldOrTheNewFileWithEveryAcknowledgedAppend) {
  SKIP_WITHOUT_FUSE();
  const std::string old_contents = RandomBytes(6000, 1);
  const std::string new_contents = RandomBytes(9000, 2);
  const std::vector<std::string> appends = {RandomBytes(300, 3), RandomBytes(5000, 4)};

  struct Run {
    bool replaced = false;
    size_t appended = 0;
  };
  // Everything up to the cut; returns what was acknowledged.
  const auto run = [&](const fs::path& root) {
    Run done;
    std::string error;
    auto file = DurableFile::Replace(Path(root / "journal"), new_contents, &error);
    if (!file) return done;
    done.replaced = true;
    for (const std::string& bytes : appends) {
      if (!file->Append(bytes, &error)) break;
      ++done.appended;
    }
    return done;
  };
  const auto prepare = [&](const fs::path& root) {
    std::string error;
    ASSERT_TRUE(DurableFile::Replace(Path(root / "journal"), old_contents, &error)) << error;
  };

  int operations = 0;
  {
    TempDir mount;
    PowerCutFs disk(mount.path());
    prepare(mount.path());
    const int before = disk.Count(Op::kAny);
    const Run all = run(mount.path());
    ASSERT_TRUE(all.replaced && all.appended == appends.size());
    operations = disk.Count(Op::kAny) - before;
  }
  ASSERT_GT(operations, 6);

  int cuts = 0;
  for (int nth = 1; nth <= operations + 1; ++nth) {
    for (const auto& [loss, seed] : {std::pair{Loss::kUnflushed, 0u}, std::pair{Loss::kSome, 1u},
                                     std::pair{Loss::kSome, 2u}, std::pair{Loss::kSome, 3u}}) {
      SCOPED_TRACE("cut before operation " + std::to_string(nth) + ", seed " +
                   std::to_string(seed));
      TempDir mount;
      PowerCutFs disk(mount.path());
      prepare(mount.path());
      disk.CutBefore({Op::kAny, "", nth});
      const Run done = run(mount.path());
      disk.Reboot(loss, seed);
      ++cuts;
      std::string contents;
      std::string error;
      ASSERT_EQ(DurableFile::Read(Path(mount / "journal"), 1 << 20, &contents, &error),
                DurableFile::ReadResult::kRead)
          << error << "\n"
          << disk.History();
      if (contents == old_contents) {
        EXPECT_FALSE(done.replaced) << disk.History();
        continue;
      }
      std::string whole = new_contents;
      for (size_t i = 0; i < done.appended; ++i) whole += appends[i];
      ASSERT_TRUE(contents.starts_with(whole)) << disk.History();
      const std::string rest = contents.substr(whole.size());
      if (done.appended == appends.size()) {
        EXPECT_EQ(rest, "") << disk.History();
      } else if (!rest.empty()) {
        ASSERT_TRUE(done.replaced) << disk.History();
        const std::string& next = appends[done.appended];
        ASSERT_LE(rest.size(), next.size()) << disk.History();
        for (size_t i = 0; i < rest.size(); ++i) {
          ASSERT_TRUE(rest[i] == next[i] || rest[i] == '\0') << "byte " << i << disk.History();
        }
      }
    }
  }
  RecordProperty("cuts", cuts);
}

// A flush that fails, or a disk that is full: the call says so, and a file whose flush failed
// once is never trusted again, though the next flush would succeed. A Replace that fails leaves
// the old contents at the name, or (when only the directory could not be flushed after the
// rename) nothing that could pass for the new ones.
TEST(DurableFilePowerCutTest, FailedFlushesAndAFullDiskAreNeverTakenForSuccess) {
  SKIP_WITHOUT_FUSE();
  enum class Step { kReplace, kAppend };
  struct Row {
    const char* what;
    Step step;
    const char* failing;  // the name whose next flush fails; nullptr: none
    int space = -1;       // bytes left; -1: no limit
    // What the name may hold after a cut: one of these, or (for an append) the file before
    // it with part of the record, or zeros where that part never reached the disk.
    std::vector<std::string> after_the_cut;
  };
  const std::string old_contents = "the old account|";
  const std::string fresh = "the new account|";
  const std::string record = "a record|";
  const Row rows[] = {
      {"the flush of an append", Step::kAppend, "journal", -1, {fresh}},
      {"no room for an append", Step::kAppend, nullptr, 3, {fresh}},
      {"the flush of the new file", Step::kReplace, "journal.new", -1, {old_contents}},
      {"no room for the new file", Step::kReplace, nullptr, 4, {old_contents}},
      {"the directory's flush after the rename", Step::kReplace, "", -1, {old_contents, ""}},
  };
  for (const auto& [loss, seed] : {std::pair{Loss::kUnflushed, 0u}, std::pair{Loss::kSome, 5u}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", seed " + std::to_string(seed));
      TempDir mount;
      PowerCutFs disk(mount.path());
      const CKString path = Path(mount / "journal");
      std::string error;
      auto file = DurableFile::Replace(path, old_contents, &error);
      ASSERT_TRUE(file) << error;
      if (row.step == Step::kAppend) {
        file = DurableFile::Replace(path, fresh, &error);
        ASSERT_TRUE(file) << error;
      }
      if (row.failing != nullptr) disk.FailFlushes(row.failing);
      if (row.space >= 0) disk.LimitSpace(static_cast<uint64_t>(row.space));
      if (row.step == Step::kAppend) {
        EXPECT_FALSE(file->Append(record, &error));
        EXPECT_NE(error, "");
        EXPECT_FALSE(file->Append(record, &error)) << "never retried and trusted";
      } else {
        EXPECT_FALSE(DurableFile::Replace(path, fresh, &error));
        EXPECT_NE(error, "");
        EXPECT_FALSE(fs::exists(mount / "journal.new"));
      }
      file.reset();
      disk.Reboot(loss, seed);
      const std::string contents = ContentsOrMissing(mount / "journal");
      bool allowed = std::find(row.after_the_cut.begin(), row.after_the_cut.end(), contents) !=
                     row.after_the_cut.end();
      if (row.step == Step::kAppend && contents.starts_with(fresh) &&
          contents.size() <= fresh.size() + record.size()) {
        allowed = true;
        for (size_t i = fresh.size(); i < contents.size(); ++i) {
          allowed = allowed && (contents[i] == record[i - fresh.size()] || contents[i] == '\0');
        }
      }
      EXPECT_TRUE(allowed) << contents << "\n" << disk.History();
    }
  }
}

}  // namespace
}  // namespace kvspl::test
