// A directory watch on a fresh directory with its first request issued, and what its
// completions carry, for the directory-watch tests of both systems.

#ifndef KVSPL_TESTS_PLATFORM_DIRECTORY_WATCH_FIXTURE_H_
#define KVSPL_TESTS_PLATFORM_DIRECTORY_WATCH_FIXTURE_H_

#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory_watch.h"
#include "support/temp_dir.h"

inline void PrintTo(const DirectoryChange& change, std::ostream* out) {
  *out << "{" << static_cast<uint32_t>(change.action) << ", " << change.name.ToUtf8() << "}";
}

namespace kvspl::test {

inline constexpr int kGenerousMs = 30000;

using Changes = std::vector<DirectoryChange>;
inline constexpr auto kAdded = DirectoryChange::Action::kAdded;
inline constexpr auto kRemoved = DirectoryChange::Action::kRemoved;
inline constexpr auto kRenamedOldName = DirectoryChange::Action::kRenamedOldName;
inline constexpr auto kRenamedNewName = DirectoryChange::Action::kRenamedNewName;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = DirectoryWatch::Open(Path(dir_.path() / ""));
    ASSERT_TRUE(watch_->Request()) << watch_->failure();
  }

  // Collects the changes of completed requests until `count` have come.
  Changes Collect(size_t count) {
    Changes all;
    while (all.size() < count) {
      Changes changes;
      const auto result = watch_->Wait(kGenerousMs, &changes);
      EXPECT_EQ(result, DirectoryWatch::WaitResult::kCompleted);
      if (result != DirectoryWatch::WaitResult::kCompleted) break;
      EXPECT_FALSE(changes.empty()) << "nothing was lost";
      all.insert(all.end(), changes.begin(), changes.end());
      EXPECT_TRUE(watch_->Request());
    }
    return all;
  }

  TempDir dir_;
  TempDir elsewhere_;
  std::unique_ptr<DirectoryWatch> watch_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_DIRECTORY_WATCH_FIXTURE_H_
