#include "platform/file_pattern.h"
#include "platform/operating_system.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/simple_file.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A child process that opens `path` for writing and keeps it open until told to close it.
class HoldingProcess {
 public:
  explicit HoldingProcess(const std::filesystem::path& path) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      char byte = fd >= 0 ? 'y' : 'n';
      (void)!write(from_child[1], &byte, 1);
      (void)!read(to_child[0], &byte, 1);  // wait until told
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    release_ = to_child[1];
    char byte = 0;
    EXPECT_EQ(read(from_child[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(from_child[0]);
  }
  ~HoldingProcess() { Close(); }
  void Close() {
    if (pid_ <= 0) return;
    close(release_);  // EOF on the pipe lets the child exit, closing the file
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(OperatingSystemTest, FileInUseWhileAnotherProcessHoldsIt) {
  TempDir dir;
  const auto file = dir / "JOB1.PRN";
  WriteFile(file, "data");
  OperatingSystem os;
  EXPECT_FALSE(os.IsFileInUse(Path(file)));
  {
    HoldingProcess writer(file);
    EXPECT_TRUE(os.IsFileInUse(Path(file)));
    writer.Close();
  }
  EXPECT_FALSE(os.IsFileInUse(Path(file)));
  EXPECT_FALSE(os.IsFileInUse(Path(dir / "missing.PRN")));

  // A reader counts as a user too, and so does a descriptor of our own.
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(os.IsFileInUse(Path(file)));
  close(fd);
  EXPECT_FALSE(os.IsFileInUse(Path(file)));
}

// Without the right to take a lease (not the owner, no CAP_LEASE) the probe falls back to
// looking through /proc. Run in a child that gives up CAP_LEASE; needs root to set it up.
TEST(OperatingSystemTest, FallsBackToProcWithoutLeaseRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  const auto file = dir / "JOB2.PRN";
  WriteFile(file, "data");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  HoldingProcess writer(file);
  const pid_t child = fork();
  if (child == 0) {
    if (!DropCapabilities({CAP_LEASE})) _exit(2);
    // Confirm the lease is now refused, so the fallback is what answers.
    const int fd = open(file.c_str(), O_RDONLY);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0 || errno != EACCES) _exit(3);
    close(fd);
    OperatingSystem os;
    const bool held = os.IsFileInUse(Path(file));
    writer.Close();
    _exit(held ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OperatingSystemTest, DeleteDirectoryMatchesPatternWithoutLetterCase) {
  TempDir dir;
  for (const char* name : {"a.TKT", "b.tkt", "c.Tkt", "d.PRN", "e.TKT.tmp", "f.txt", "TKT"}) {
    WriteFile(dir / name, "x");
  }
  std::filesystem::create_directory(dir / "sub.TKT");
  EXPECT_TRUE(OperatingSystem::DeleteDirectory(CKString::FromUtf8(dir.slashed()), u"*.TKT"));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"TKT", "d.PRN", "e.TKT.tmp", "f.txt", "sub.TKT"}));
  EXPECT_TRUE(OperatingSystem::DeleteDirectory(Path(dir.path()), u"*.PRN"));
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"TKT", "e.TKT.tmp", "f.txt", "sub.TKT"}));
  EXPECT_FALSE(OperatingSystem::DeleteDirectory(Path(dir / "missing"), u"*.PRN"));
}

TEST(OperatingSystemTest, WildcardTable) {
  struct Case {
    const char16_t* name;
    const char16_t* pattern;
    bool match;
  } cases[] = {
      {u"job.tkt", u"*.TKT", true},
      {u".TKT", u"*.TKT", true},
      {u"job.TKT.tmp", u"*.TKT", false},
      {u"jobTKT", u"*.TKT", false},
      {u"a.b.prn", u"*.PRN", true},
      {u"x", u"?", true},
      {u"", u"*", true},
      {u"abc", u"a*c*", true},
      {u"abc", u"a?d", false},
      {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFilePattern(c.name, c.pattern), c.match)
        << CKString(c.name).ToUtf8() << " ~ " << CKString(c.pattern).ToUtf8();
  }
}

TEST(SimpleFileTest, ExistSizeDelete) {
  TempDir dir;
  const auto file = dir / "x.PRN";
  EXPECT_FALSE(SimpleFile::DoesFileExist(Path(file)));
  EXPECT_EQ(SimpleFile::GetFileSize(Path(file)), -1);
  WriteFile(file, "12345");
  EXPECT_TRUE(SimpleFile::DoesFileExist(Path(file)));
  EXPECT_EQ(SimpleFile::GetFileSize(Path(file)), 5);
  EXPECT_TRUE(SimpleFile::DeleteFile(Path(file)));
  EXPECT_FALSE(SimpleFile::DeleteFile(Path(file)));
}

}  // namespace
}  // namespace kvspl::test
