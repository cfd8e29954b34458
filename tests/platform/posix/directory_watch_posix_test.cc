#include "platform/directory_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stop_request.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

constexpr int kGenerousMs = 30000;

struct Change {
  uint32_t action;
  std::u16string name;
  bool operator==(const Change&) const = default;
};

void PrintTo(const Change& change, std::ostream* out) {
  *out << "{" << change.action << ", " << CKString(std::u16string_view(change.name)).ToUtf8()
       << "}";
}

// Walks the records as the platform lays them out, checking the layout on the way.
std::vector<Change> Walk(const std::byte* buffer, uint32_t bytes) {
  std::vector<Change> changes;
  size_t offset = 0;
  while (bytes > 0) {
    FileNotifyInformation header;
    std::memcpy(&header, buffer + offset, kFileNotifyHeaderSize);
    EXPECT_EQ(header.NextEntryOffset % 4, 0u);
    EXPECT_EQ(header.FileNameLength % 2, 0u);
    EXPECT_LE(offset + kFileNotifyHeaderSize + header.FileNameLength, bytes);
    std::u16string name(header.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), buffer + offset + kFileNotifyHeaderSize, header.FileNameLength);
    changes.push_back({header.Action, name});
    if (header.NextEntryOffset == 0) {
      EXPECT_EQ((offset + kFileNotifyHeaderSize + header.FileNameLength + 3) & ~size_t{3}, bytes)
          << "the last record ends the delivered bytes";
      break;
    }
    offset += header.NextEntryOffset;
  }
  return changes;
}

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = DirectoryWatch::Open(CKString::FromUtf8(dir_.slashed()));
    ASSERT_TRUE(watch_->Request(buffer_, sizeof buffer_)) << watch_->failure();
  }

  // Collects the changes of completed requests until `count` have come.
  std::vector<Change> Collect(size_t count) {
    std::vector<Change> all;
    while (all.size() < count) {
      uint32_t bytes = 0;
      const auto result = watch_->Wait(kGenerousMs, &bytes);
      EXPECT_EQ(result, DirectoryWatch::WaitResult::kCompleted);
      if (result != DirectoryWatch::WaitResult::kCompleted) break;
      for (const Change& change : Walk(buffer_, bytes)) all.push_back(change);
      watch_->Request(buffer_, sizeof buffer_);
    }
    return all;
  }

  TempDir dir_;
  TempDir elsewhere_;
  std::unique_ptr<DirectoryWatch> watch_;
  alignas(FileNotifyInformation) std::byte buffer_[kNotificationBufferSize];
};

TEST_F(DirectoryWatchTest, ReportsFileNameChangesAsPlatformRecords) {
  WriteFile(elsewhere_ / "in.TKT", "t");
  WriteFile(dir_ / "JOB1.TKT", "t");
  WriteFile(dir_ / "JOB1.TKT", "content changes are not name changes");
  std::filesystem::rename(dir_ / "JOB1.TKT", dir_ / "JOB2.tkt");
  std::filesystem::create_directory(dir_ / "sub");  // directories are not files
  std::filesystem::rename(dir_ / "sub", dir_ / "sub2");
  std::filesystem::rename(elsewhere_ / "in.TKT", dir_ / "in.TKT");
  std::filesystem::rename(dir_ / "JOB2.tkt", elsewhere_ / "out.tkt");
  std::filesystem::remove(dir_ / "in.TKT");
  WriteFile(dir_ /
                "J\xc3\xb6"
                "b\xe2\x9c\x93.PRN",
            "");

  const std::vector<Change> expected = {
      {kFileActionAdded, u"JOB1.TKT"},           {kFileActionRenamedOldName, u"JOB1.TKT"},
      {kFileActionRenamedNewName, u"JOB2.tkt"},  {kFileActionAdded, u"in.TKT"},
      {kFileActionRemoved, u"JOB2.tkt"},         {kFileActionRemoved, u"in.TKT"},
      {kFileActionAdded, u"J\u00f6b\u2713.PRN"},
  };
  EXPECT_EQ(Collect(expected.size()), expected);
}

TEST_F(DirectoryWatchTest, ChangesThatDoNotFitOneBufferCompleteTheNextRequests) {
  // 40 names of 100 units: 40 * 212 bytes, twice the buffer, all queued before the first wait.
  std::vector<Change> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::string(96, 'a' + i % 26) + std::to_string(10 + i) + ".TK";
    WriteFile(dir_ / name, "");
    expected.push_back({kFileActionAdded, CKString::FromUtf8(name).str()});
  }
  std::filesystem::rename(dir_ / (std::string(96, 'a') + "10.TK"), dir_ / "renamed.TKT");
  expected.push_back({kFileActionRenamedOldName, expected[0].name});
  expected.push_back({kFileActionRenamedNewName, u"renamed.TKT"});

  size_t completions = 0;
  std::vector<Change> all;
  while (all.size() < expected.size()) {
    uint32_t bytes = 0;
    ASSERT_EQ(watch_->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kCompleted);
    ASSERT_GT(bytes, 0u) << "nothing was lost, so every completion has records";
    ++completions;
    for (const Change& change : Walk(buffer_, bytes)) all.push_back(change);
    watch_->Request(buffer_, sizeof buffer_);
  }
  EXPECT_EQ(all, expected) << "every record once, in order, a rename's two halves together";
  EXPECT_GE(completions, 3u);
}

TEST_F(DirectoryWatchTest, NamesThatAreNotUtf8ComeBackAsTheSameBytes) {
  const std::string name = "JOB\xe9.TKT";
  WriteFile(dir_ / name, "");
  const std::vector<Change> changes = Collect(1);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(CKString(std::u16string_view(changes[0].name)).ToFileName(), name);
}

TEST_F(DirectoryWatchTest, SystemQueueOverflowCompletesWithoutRecords) {
  int queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  if (queue_limit <= 0 || queue_limit > 20000) GTEST_SKIP() << "queue limit " << queue_limit;
  for (int i = 0; i <= queue_limit; ++i)
    WriteFile(dir_ / std::string("f").append(std::to_string(i)), "");
  // What the system queued before its loss comes first, in order; then one completion without
  // records marks the loss.
  std::vector<Change> before;
  for (;;) {
    uint32_t bytes = 123;
    ASSERT_EQ(watch_->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kCompleted);
    watch_->Request(buffer_, sizeof buffer_);
    if (bytes == 0) break;
    for (const Change& change : Walk(buffer_, bytes)) before.push_back(change);
    ASSERT_LE(before.size(), static_cast<size_t>(queue_limit));
  }
  ASSERT_FALSE(before.empty());
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i],
              (Change{kFileActionAdded,
                      std::u16string(u"f").append(CKString::FromUtf8(std::to_string(i)).str())}));
  }
}

TEST_F(DirectoryWatchTest, QuietDirectoryTimesOut) {
  std::filesystem::create_directory(dir_ / "sub");  // not a file: does not complete the request
  uint32_t bytes = 0;
  EXPECT_EQ(watch_->Wait(100, &bytes), DirectoryWatch::WaitResult::kTimedOut);
}

TEST_F(DirectoryWatchTest, RemovedDirectoryEndsTheWatch) {
  std::filesystem::remove_all(dir_.path());
  uint32_t bytes = 0;
  EXPECT_EQ(watch_->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kFailed);
  EXPECT_EQ(watch_->failure(), "the directory was removed");
}

TEST(DirectoryWatchOpenTest, DirectoryThatCannotBeWatchedFailsAtOnce) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "missing").string() + "/", "No such file or directory"},
      {(dir / "plain").string(), "Not a directory"},
  };
  for (const auto& c : cases) {
    auto watch = DirectoryWatch::Open(CKString::FromUtf8(c.path));
    alignas(FileNotifyInformation) std::byte buffer[kNotificationBufferSize];
    EXPECT_FALSE(watch->Request(buffer, sizeof buffer));
    uint32_t bytes = 0;
    EXPECT_EQ(watch->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kFailed) << c.path;
    EXPECT_EQ(watch->failure(), c.reason);
  }
}

TEST(DirectoryWatchDeathTest, TerminationSignalEndsTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(
      {
        InstallStopRequestHandlers();
        auto watch = DirectoryWatch::Open(CKString::FromUtf8(dir.slashed()));
        alignas(FileNotifyInformation) std::byte buffer[kNotificationBufferSize];
        watch->Request(buffer, sizeof buffer);
        raise(SIGTERM);
        uint32_t bytes = 0;
        const bool stopped = watch->Wait(-1, &bytes) == DirectoryWatch::WaitResult::kStopRequested;
        raise(SIGINT);  // handled too: the process goes on
        _exit(stopped && StopRequested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvspl::test
