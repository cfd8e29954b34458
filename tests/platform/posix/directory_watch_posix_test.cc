// The directory watch on inotify: what Linux adds to the contract (directory_watch_test.cc).

#include "platform/directory_watch.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/directory_watch_fixture.h"
#include "platform/file_notify_records.h"
#include "platform/stop_request.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// inotify holds more than a notification buffer; the watch hands out one buffer's worth of
// changes per completion, as Windows does.
TEST_F(DirectoryWatchTest, ChangesThatDoNotFitOneBufferCompleteTheNextRequests) {
  // 40 names of 100 units: 40 * 212 bytes, twice the buffer, all queued before the first wait.
  Changes expected;
  for (int i = 0; i < 40; ++i) {
    // Adding 10 keeps the number at two digits (10 to 49), so the names are equally long; it also
    // keeps them distinct once the letters repeat, as "a" does at 0 and 26.
    const std::string name = std::string(96, 'a' + i % 26) + std::to_string(10 + i) + ".TK";
    WriteFile(dir_ / name, "");
    expected.push_back({kAdded, CKString::FromUtf8(name)});
  }
  // Renames the file made first, when i was 0, while its own add record is still unread.
  std::filesystem::rename(dir_ / (std::string(96, 'a') + "10.TK"), dir_ / "renamed.TKT");
  expected.push_back({kRenamedOldName, expected[0].name});
  expected.push_back({kRenamedNewName, u"renamed.TKT"});

  size_t completions = 0;
  Changes all;
  while (all.size() < expected.size()) {
    Changes changes;
    ASSERT_EQ(watch_->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kCompleted);
    ASSERT_FALSE(changes.empty()) << "nothing was lost, so every completion has changes";
    ++completions;
    size_t bytes = 0;
    for (const DirectoryChange& change : changes) bytes += FileNotifyRecordSize(change);
    // The limit is checked on padded record sizes, the space the changes would take in a real
    // buffer.
    EXPECT_LE(bytes, kNotificationBufferSize);
    all.insert(all.end(), changes.begin(), changes.end());
    // Each completion uses up its request, so the next Wait needs a new one.
    watch_->Request();
  }
  EXPECT_EQ(all, expected) << "every change once, in order, a rename's two halves together";
  EXPECT_GE(completions, 3u);
}

TEST_F(DirectoryWatchTest, NamesThatAreNotUtf8ComeBackAsTheSameBytes) {
  // The byte E9 followed by a dot is not valid UTF-8, so a strict conversion would lose it; the
  // name must turn back into the identical bytes to be usable for opening the file.
  const std::string name = "JOB\xe9.TKT";
  WriteFile(dir_ / name, "");
  const Changes changes = Collect(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name.ToFileName(), name);
}

TEST_F(DirectoryWatchTest, SystemQueueOverflowCompletesWithoutChanges) {
  // Stays 0 if the limit cannot be read, which skips the test; a very large limit skips it too, as
  // the loop below makes one file more than the queue holds.
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > 20000) GTEST_SKIP() << "queue limit " << queue_limit;
  for (int i = 0; i <= queue_limit; ++i)
    WriteFile(dir_ / std::string("f").append(std::to_string(i)), "");
  // What the system queued before its loss comes first, in order; then one completion without
  // changes marks the loss.
  Changes before;
  for (;;) {
    // The stale entry shows that Wait clears the list: left in place, it would hide the completion
    // without changes that ends this loop.
    Changes changes = {{kAdded, u"stale"}};
    ASSERT_EQ(watch_->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kCompleted);
    watch_->Request();
    if (changes.empty()) break;
    before.insert(before.end(), changes.begin(), changes.end());
    // Ends the test if the loss is never reported and changes keep coming.
    ASSERT_LE(before.size(), static_cast<size_t>(queue_limit));
  }
  ASSERT_FALSE(before.empty());
  // Record i must be file i, so what came before the loss is an unbroken run from the first file
  // on, with no gap or repeat.
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i], (DirectoryChange{kAdded, CKString::FromUtf8("f" + std::to_string(i))}));
  }
}

TEST_F(DirectoryWatchTest, RemovedDirectoryEndsTheWatch) {
  std::filesystem::remove_all(dir_.path());
  Changes changes;
  // Removing the directory is a failure, not a completion with changes, and the wait ends early
  // because of it.
  EXPECT_EQ(watch_->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kFailed);
  EXPECT_EQ(watch_->failure(), "the directory was removed");
}

TEST(DirectoryWatchOpenTest, FailureSaysWhyTheDirectoryCannotBeWatched) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  // The reasons are the system's own texts for ENOENT and ENOTDIR.
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "missing").string() + "/", "No such file or directory"},
      {(dir / "plain").string(), "Not a directory"},
  };
  for (const auto& c : cases) {
    auto watch = DirectoryWatch::Open(CKString::FromUtf8(c.path));
    Changes changes;
    // No request is made here, yet the failure text must be the reason from opening, not the
    // complaint about a missing request.
    EXPECT_EQ(watch->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kFailed) << c.path;
    EXPECT_EQ(watch->failure(), c.reason);
  }
}

TEST(DirectoryWatchDeathTest, TerminationSignalEndsTheWait) {
  // This style starts the test program afresh for the child instead of only forking, so the signal
  // handlers are installed in a clean process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // SIGTERM is raised before Wait begins, so a stop that has already arrived must still end a wait
  // without a time limit. The exit code is 0 only if Wait reported the stop and StopRequested
  // agrees; a signal left to its default action would end the child by signal and fail the check.
  EXPECT_EXIT(
      {
        InstallStopRequestHandlers();
        auto watch = DirectoryWatch::Open(CKString::FromUtf8(dir.slashed()));
        watch->Request();
        raise(SIGTERM);
        Changes changes;
        const bool stopped =
            watch->Wait(-1, &changes) == DirectoryWatch::WaitResult::kStopRequested;
        raise(SIGINT);  // handled too: the process goes on
        _exit(stopped && StopRequested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvspl::test
