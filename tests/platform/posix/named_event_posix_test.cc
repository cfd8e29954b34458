/*
 * Checks a named event that several holders share through a file: setting it is seen by all of
 * them, wakes a waiter and lasts until the last holder is gone. Each call of the fixture's Open()
 * adds a holder of the same event in the test's own directory, so two pointers in one process can
 * play two programs. Child processes are used where a holder must die without cleaning up or act
 * as another user.
 */
#include "platform/named_event.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/object_directory.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Upper limit for waits that should end early; a working event never uses it up, so its size costs
// no test time.
constexpr int kGenerousMs = 30000;

class NamedEventTest : public ::testing::Test {
 protected:
  std::unique_ptr<NamedEvent> Open() {
    std::string error;
    auto event = kvspl::CreateNamedEventIn(objects_.path().string(), u"EVENT-1", &error);
    EXPECT_TRUE(event) << error;
    return event;
  }
  // Derives the path from the event name again, so tests can inspect the file without help from
  // the event object.
  std::filesystem::path File() const {
    return objects_ / ObjectFileName("event", CKString(u"EVENT-1"));
  }

  TempDir objects_;
};

TEST_F(NamedEventTest, ManualResetStateIsSharedByEveryHolder) {
  auto agent = Open();
  auto launcher = Open();
  ASSERT_TRUE(agent && launcher);
  EXPECT_FALSE(agent->IsSignalled());
  EXPECT_FALSE(launcher->IsSignalled());

  ASSERT_TRUE(agent->Set());
  EXPECT_TRUE(launcher->IsSignalled());
  EXPECT_TRUE(agent->IsSignalled()) << "manual reset: stays signalled";
  EXPECT_EQ(launcher->Wait(0), NamedEvent::WaitResult::kSignalled);

  // A later opener sees the state of the living object.
  auto late = Open();
  EXPECT_TRUE(late->IsSignalled());

  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "everyone may wait, only the owner may signal";
}

TEST_F(NamedEventTest, WaitWakesOnSetAndTimesOutWithout) {
  auto waiter = Open();
  EXPECT_EQ(waiter->Wait(50), NamedEvent::WaitResult::kTimedOut);

  NamedEvent::WaitResult result = NamedEvent::WaitResult::kFailed;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiting([&] { result = waiter->Wait(kGenerousMs); });
  auto agent = Open();
  // May run before the other thread has begun to wait; the event stays signalled, so either order
  // gives the same result.
  agent->Set();
  waiting.join();
  EXPECT_EQ(result, NamedEvent::WaitResult::kSignalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGenerousMs))
      << "woken by the write, not by the time-out";
}

TEST_F(NamedEventTest, LastHolderRemovesTheObject) {
  auto first = Open();
  auto second = Open();
  first->Set();
  first.reset();
  EXPECT_TRUE(std::filesystem::exists(File()));
  EXPECT_TRUE(second->IsSignalled());
  second.reset();
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(Open()->IsSignalled()) << "a new object starts non-signalled";
}

TEST_F(NamedEventTest, EventLeftByDeadHoldersCountsAsNew) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto event = kvspl::CreateNamedEventIn(objects_.path().string(), u"EVENT-1", nullptr);
    // Reports success only if the event was both created and set, so the parent knows a signalled
    // state was left behind.
    const char byte = event && event->Set() ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ASSERT_EQ(byte, 'y');
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);

  ASSERT_TRUE(std::filesystem::exists(File())) << "killed: nobody removed the file";
  // The file still says signalled, so the fresh event can only start clear if opening notices that
  // no holder is alive. This is read before Open(), which may change the content.
  EXPECT_EQ(ReadFile(File()), "1");
  auto fresh = Open();
  EXPECT_FALSE(fresh->IsSignalled());
}

// Another user may open the event to wait, but not signal it; when the event does not exist yet
// and that user may not create it, it waits for its creation.
TEST_F(NamedEventTest, OtherUsersWaitButCannotSignal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Lets the other user enter and list the directory but not create files in it.
  ASSERT_EQ(chmod(objects_.path().c_str(), 0755), 0);
  int waiting[2];
  ASSERT_EQ(pipe(waiting), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(waiting[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Each failing step has its own exit code, which the parent's last check prints.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const char byte = 'w';
    (void)!write(waiting[1], &byte, 1);
    auto event = kvspl::OpenNamedEventForWaitingIn(objects_.path().string(), u"EVENT-1",
                                                   kGenerousMs, nullptr);
    if (!event) _exit(11);
    // Tried before the wait, so a signal wrongly sent from here is caught rather than mistaken for
    // the agent's.
    if (event->Set()) _exit(12);
    if (event->Wait(kGenerousMs) != NamedEvent::WaitResult::kSignalled) _exit(13);
    // Leaves without running destructors, so the child does not remove the temporary directory the
    // parent still uses.
    _exit(0);
  }
  close(waiting[1]);
  char byte = 0;
  // Waits until the child has given up root, so the event is created only after that.
  ASSERT_EQ(read(waiting[0], &byte, 1), 1);
  close(waiting[0]);
  // Created now or before the child looks: the child must find it either way.
  auto agent = Open();
  ASSERT_TRUE(agent->Set());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kvspl::test
