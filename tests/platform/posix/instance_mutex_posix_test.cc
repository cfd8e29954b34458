/*
 * Checks that one owner at a time can hold an exact name, that ownership ends with the returned
 * pointer or the holding process, and how the directory for the lock files is picked and created.
 * The fixture gives each test its own temporary directory, so equal names in different tests
 * cannot meet. A test keeps the pointer from one call to hold a name and probes the same name with
 * another, so the order of resets and probes decides the expected status.
 */
#include "platform/instance_mutex.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/object_directory.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

class InstanceMutexTest : public ::testing::Test {
 protected:
  std::unique_ptr<InstanceMutex> Take(const CKString& name, InstanceMutex::Status* status) {
    return kvspl::CreateInstanceMutexIn(objects_.path().string(), name, status, nullptr);
  }
  InstanceMutex::Status StatusOf(const CKString& name) {
    InstanceMutex::Status status = InstanceMutex::Status::kFailed;
    // The returned pointer is dropped at once, so a probe that becomes owner releases the name
    // again before this returns.
    Take(name, &status);
    return status;
  }

  TempDir objects_;
};

TEST_F(InstanceMutexTest, OneOwnerPerNameComparedWithLetterCase) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  auto first = Take(u"M_/spool/Jobs/", &status);
  ASSERT_TRUE(first);
  EXPECT_EQ(status, InstanceMutex::Status::kOwned);
  EXPECT_EQ(StatusOf(u"M_/spool/Jobs/"), InstanceMutex::Status::kAlreadyExists);

  auto other_case = Take(u"M_/spool/JOBS/", &status);
  EXPECT_TRUE(other_case);
  EXPECT_EQ(status, InstanceMutex::Status::kOwned);

  first.reset();
  // This probe owns the name only for the length of the call, so the directory check below still
  // finds nothing once other_case is gone.
  EXPECT_EQ(StatusOf(u"M_/spool/Jobs/"), InstanceMutex::Status::kOwned);
  other_case.reset();
  EXPECT_TRUE(ListDir(objects_.path()).empty()) << "a closed mutex leaves no file behind";
}

TEST_F(InstanceMutexTest, LongNamesGetStableDistinctFiles) {
  // The names run to 409 or 410 characters and agree in the first 404, so cutting them at 255
  // bytes would give all three the same file.
  const std::string stem(400, 'd');
  const CKString name = CKString::FromUtf8("M_" + stem + "/Spool/");
  const CKString other_case = CKString::FromUtf8("M_" + stem + "/SPOOL/");
  const CKString same_prefix = CKString::FromUtf8("M_" + stem + "/Spool2/");

  const std::string file = ObjectFileName("mutex", name);
  EXPECT_LE(file.size(), 255u);
  EXPECT_EQ(file, ObjectFileName("mutex", name));
  EXPECT_NE(file, ObjectFileName("mutex", other_case));
  EXPECT_NE(file, ObjectFileName("mutex", same_prefix));
  // A cut never splits a UTF-8 sequence.
  const std::string wide =
      ObjectFileName("mutex", CKString::FromUtf8(std::string(300, 'x') + "\xc3\xa9"));
  EXPECT_EQ(CKString::FromUtf8(wide).ToUtf8(), wide);

  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  auto held = Take(name, &status);
  ASSERT_TRUE(held);
  EXPECT_EQ(StatusOf(name), InstanceMutex::Status::kAlreadyExists);
  EXPECT_EQ(StatusOf(other_case), InstanceMutex::Status::kOwned);
  EXPECT_EQ(StatusOf(same_prefix), InstanceMutex::Status::kOwned);
}

TEST_F(InstanceMutexTest, HolderKilledLeavesNoStaleLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceMutex::Status status = InstanceMutex::Status::kFailed;
    auto held =
        kvspl::CreateInstanceMutexIn(objects_.path().string(), u"M_/killed/", &status, nullptr);
    // The result travels through the pipe because a failed expectation in the child would not
    // reach the parent's test run.
    const char byte = held ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    // Never leaving this block keeps the destructor of held from running, so only the death of the
    // process can end the ownership.
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(StatusOf(u"M_/killed/"), InstanceMutex::Status::kAlreadyExists);

  kill(child, SIGKILL);
  int wait_status = 0;
  // Once the child is reaped its descriptors are closed; a probe before that could still meet the
  // dying holder.
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  EXPECT_EQ(StatusOf(u"M_/killed/"), InstanceMutex::Status::kOwned);
}

TEST_F(InstanceMutexTest, UnusableObjectDirectoryFails) {
  // Starts at the opposite of the expected value, so the call has to write the failure itself.
  InstanceMutex::Status status = InstanceMutex::Status::kOwned;
  std::string error;
  auto none =
      kvspl::CreateInstanceMutexIn((objects_ / "missing/deeper").string(), u"M", &status, &error);
  EXPECT_FALSE(none);
  EXPECT_EQ(status, InstanceMutex::Status::kFailed);
  EXPECT_NE(error.find("missing/deeper"), std::string::npos) << error;
}

TEST(ObjectDirectoryTest, ChosenFromEnvironmentAndCreatedReadableByAll) {
  TempDir parent;
  const std::string wanted = (parent / "objects").string();
  {
    ScopedEnv env("KVSPL_OBJECT_DIR", wanted);
    EXPECT_EQ(ObjectDirectoryPath(), wanted);
  }
  {
    ScopedEnv env("KVSPL_OBJECT_DIR", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    const std::string fallback = geteuid() == 0 ? "/run/kvspl" : "/run/user/4242/kvspl";
    EXPECT_EQ(ObjectDirectoryPath(), fallback);
  }

  // Under this mask a plain mkdir with 0755 would yield 0700, so the mode check below passes only
  // if the function overcomes the umask.
  const mode_t old_umask = umask(077);
  std::string error;
  EXPECT_TRUE(EnsureObjectDirectory(wanted, &error)) << error;
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test
  // early.
  umask(old_umask);
  struct stat st {};
  ASSERT_EQ(stat(wanted.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(EnsureObjectDirectory(wanted, &error)) << "an existing directory is fine";

  WriteFile(parent / "plain", "x");
  EXPECT_FALSE(EnsureObjectDirectory((parent / "plain").string(), &error));
}

}  // namespace
}  // namespace kvspl::test
