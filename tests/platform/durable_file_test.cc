/*
 * Takes a journal file through its life: replaced whole, appended to, read with a size limit,
 * emptied and removed. Replace writes to a neighbouring ".new" name and renames it into place, and
 * the object it returns takes the appends that follow. Failures come back as a result and an error
 * text.
 */
#include "platform/durable_file.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(DurableFileTest, ReplacedThenAppendedThenRead) {
  TempDir dir;
  const CKString path = Path(dir / "journal");
  std::string contents;
  std::string error;
  EXPECT_EQ(DurableFile::Read(path, 1024, &contents, &error), DurableFile::ReadResult::kMissing);

  WriteFile(dir / "journal", "the old account");
  auto file = DurableFile::Replace(path, "header|", &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->Append("one|", &error)) << error;
  ASSERT_TRUE(file->Append("two|", &error)) << error;
  // Read while `file` is still held: appended bytes must already be visible to a reader.
  EXPECT_EQ(DurableFile::Read(path, 1024, &contents, &error), DurableFile::ReadResult::kRead);
  EXPECT_EQ(contents, "header|one|two|");
  EXPECT_FALSE(std::filesystem::exists(dir / "journal.new")) << "renamed, not copied";
  // The journal is 7 + 4 + 4 = 15 bytes, one over this limit. The contents left by the read before
  // must be cleared, not cut to fit.
  EXPECT_EQ(DurableFile::Read(path, 14, &contents, &error), DurableFile::ReadResult::kTooLarge);
  EXPECT_EQ(contents, "");

  // A reader after Discard finds nothing; appends go on from the start.
  ASSERT_TRUE(file->Discard());
  // Discard empties the file but leaves it at its name, so the result is kRead and not kMissing.
  EXPECT_EQ(DurableFile::Read(path, 1024, &contents, &error), DurableFile::ReadResult::kRead);
  EXPECT_EQ(contents, "");
  // The append must land at offset 0; at the old offset 15 it would leave a gap before "three|".
  ASSERT_TRUE(file->Append("three|", &error)) << error;
  file.reset();
  EXPECT_EQ(ReadFile(dir / "journal"), "three|");
}

// What a journal given up leaves, once its holder has let go: nothing at the name; a name with
// nothing there is no failure.
TEST(DurableFileTest, RemoveLeavesNothingAtTheName) {
  TempDir dir;
  std::string error;
  // The returned file is not kept, so nothing holds the journal by the time Remove runs.
  ASSERT_TRUE(DurableFile::Replace(Path(dir / "journal"), "an account", &error)) << error;
  EXPECT_TRUE(DurableFile::Remove(Path(dir / "journal"), &error)) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
  EXPECT_TRUE(DurableFile::Remove(Path(dir / "journal"), &error)) << error;
}

TEST(DurableFileTest, ALeftoverTemporaryFileIsReplacedAndAMissingDirectoryFails) {
  TempDir dir;
  WriteFile(dir / "journal.new", "from a run that died while writing");
  std::string error;
  auto file = DurableFile::Replace(Path(dir / "journal"), "fresh", &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(ReadFile(dir / "journal"), "fresh");

  // Replace does not create the missing parent directory; it returns nothing and fills in the
  // error.
  EXPECT_FALSE(DurableFile::Replace(Path(dir / "missing" / "journal"), "x", &error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace kvspl::test
