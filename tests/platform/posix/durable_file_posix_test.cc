#include "platform/durable_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// The journal's directory may be writable by users with fewer rights than the agent: no name
// there leads the agent to another file, and none holds it up.
TEST(DurableFilePosixTest, LinksAndFifosUnderTheNameAreNeitherFollowedNorWaitedFor) {
  TempDir dir;
  WriteFile(dir / "secret", "not the agent's");
  std::filesystem::create_symlink(dir / "secret", dir / "journal");
  std::filesystem::create_symlink(dir / "secret", dir / "journal.new");
  std::string contents;
  std::string error;
  EXPECT_EQ(DurableFile::Read(Path(dir / "journal"), 1024, &contents, &error),
            DurableFile::ReadResult::kUnreadable);
  EXPECT_EQ(error, "a symbolic link");

  auto file = DurableFile::Replace(Path(dir / "journal"), "mine", &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(file->Append(", all of it", &error));
  EXPECT_EQ(ReadFile(dir / "secret"), "not the agent's");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "journal"));
  EXPECT_EQ(ReadFile(dir / "journal"), "mine, all of it");
  struct stat st {};
  ASSERT_EQ(stat((dir / "journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(DurableFile::Read(Path(dir / "fifo"), 1024, &contents, &error),
            DurableFile::ReadResult::kUnreadable);
  EXPECT_EQ(error, "not a regular file");

  // Removing empties only a regular file of the name's own.
  std::filesystem::remove(dir / "journal");
  std::filesystem::create_symlink(dir / "secret", dir / "journal");
  EXPECT_TRUE(DurableFile::Remove(Path(dir / "journal"), &error)) << error;
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "journal"));
  EXPECT_TRUE(DurableFile::Remove(Path(dir / "fifo"), &error)) << error;
  EXPECT_EQ(ReadFile(dir / "secret"), "not the agent's");
}

}  // namespace
}  // namespace kvspl::test
