/*
 * Checks that a mutex name has one owner at a time, within a process and across processes, and
 * that the name is free again once its owner lets go or dies. A small probe takes a name, reports
 * the status and drops the mutex at once. The cross-process test runs the disabled child test in a
 * second process and steers it through two rendezvous whose names both sides build from one key.
 */
#include "platform/instance_mutex.h"

#include <gtest/gtest.h>

#include "child_test.h"

namespace kvspl::test {
namespace {

// The object that Create returns is a temporary, destroyed at the end of its statement, so a probe
// that gets kOwned holds nothing when it returns.
InstanceMutex::Status StatusOf(const CKString& name) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  InstanceMutex::Create(name, &status);
  return status;
}

CKString Named(const std::string& utf8) { return CKString::FromUtf8(utf8); }

// The core hands the mutex the directory text as it is, backslashes included; in the session's
// namespace a backslash would separate directories, so it is stored as '_'.
TEST(InstanceMutexTest, OneOwnerPerNameWithBackslashesStoredAsUnderscores) {
  const std::string stem = UniqueName("M");
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  std::string error;
  auto held = InstanceMutex::Create(Named(stem + "_C:\\Spool\\Jobs\\"), &status, &error);
  ASSERT_TRUE(held) << error;
  EXPECT_EQ(status, InstanceMutex::Status::kOwned);

  // The first mutex stays held during these cases, so kAlreadyExists shows that a name is stored
  // as the same text, and kOwned that it is a different one.
  const struct {
    std::string name;
    InstanceMutex::Status expected;
  } cases[] = {
      {stem + "_C:\\Spool\\Jobs\\", InstanceMutex::Status::kAlreadyExists},
      {stem + "_C:_Spool_Jobs_", InstanceMutex::Status::kAlreadyExists},
      {stem + "_C:\\Spool\\JOBS\\", InstanceMutex::Status::kOwned},  // names keep letter case
      {stem + "_C:\\Spool\\Jobs", InstanceMutex::Status::kOwned},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(Named(c.name)), c.expected) << c.name;

  held.reset();
  EXPECT_EQ(StatusOf(Named(stem + "_C:\\Spool\\Jobs\\")), InstanceMutex::Status::kOwned)
      << "released with its object";
}

TEST(InstanceMutexTest, NameTakenByAnotherKindOfObjectFails) {
  const std::string name = UniqueName("M");
  kvspl::win32::KernelHandle event(
      CreateEventW(nullptr, TRUE, FALSE, reinterpret_cast<const wchar_t*>(Named(name).c_str())));
  ASSERT_TRUE(event.valid());
  // Starts at kOwned so that the kFailed below must have been written by Create.
  InstanceMutex::Status status = InstanceMutex::Status::kOwned;
  std::string error;
  EXPECT_FALSE(InstanceMutex::Create(Named(name), &status, &error));
  EXPECT_EQ(status, InstanceMutex::Status::kFailed);
  EXPECT_NE(error.find("CreateMutexW"), std::string::npos) << error;
}

// A directory's mutex name, backslashes and all; `key` keeps test runs apart.
CKString MutexFor(const std::string& key) { return Named(key + "_C:\\Spool\\"); }

// Holds the mutex of the argument's key until the parent says to let go.
TEST(InstanceMutexChild, DISABLED_Hold) {
  const std::string key = ChildArgument();
  ASSERT_FALSE(key.empty());
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  auto held = InstanceMutex::Create(MutexFor(key), &status);
  ASSERT_EQ(status, InstanceMutex::Status::kOwned);
  // Signalled only after ownership is confirmed, because the parent probes the name as soon as
  // this is set.
  Rendezvous(key + "-held").Set();
  ASSERT_TRUE(Rendezvous(key + "-release").WaitFor(kChildMs));
}

TEST(InstanceMutexTest, HeldByAnotherProcessUntilItLetsGoOrDies) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder exits");
    const std::string key = UniqueName("M");
    Rendezvous held(key + "-held");
    Rendezvous release(key + "-release");
    ChildTest child("InstanceMutexChild.DISABLED_Hold", key);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(held.WaitFor(kChildMs, child.process())) << "the child did not take the mutex";

    EXPECT_EQ(StatusOf(MutexFor(key)), InstanceMutex::Status::kAlreadyExists);
    if (killed) {
      // Windows closes a dead process's handles, and a named mutex vanishes with its last handle,
      // so no cleanup in the child is needed.
      child.Kill();
    } else {
      release.Set();
      // Joining before the last probe makes sure the child has let go; exit code 0 also says that
      // its own assertions passed.
      EXPECT_EQ(child.Join(kChildMs), std::optional<DWORD>(0));
    }
    EXPECT_EQ(StatusOf(MutexFor(key)), InstanceMutex::Status::kOwned) << "no stale lock";
  }
}

}  // namespace
}  // namespace kvspl::test
