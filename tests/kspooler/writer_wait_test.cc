#include "kspooler/writer_wait.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/ckstring.h"
#include "support/temp_dir.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

// Each case counts the looks (calls of `enough`) the wait takes; a writer, when there is one, is
// let go of at a given look, so the test knows exactly when the file stops being held.
TEST(WriterWaitTest, EndsAtTheFirstLookThatFindsTheFileFreeOrEnough) {
  struct Case {
    const char* name;
    bool held;
    int pollsPerInUseTest;
    int releaseAtLook;  // 0: the writer never lets go
    int enoughAtLook;   // 0: never enough
    int looks;
  };
  const Case cases[] = {
      {"nobody holds it: the first probe ends the wait", false, 1, 0, 0, 1},
      {"the probe runs on every third poll only", false, 3, 0, 0, 3},
      {"held until the third look", true, 1, 3, 0, 3},
      {"held, but enough at the second look", true, 1, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "job.PRN";
    std::optional<WriterProcess> writer;
    if (c.held) writer.emplace(path);
    int looks = 0;
    const auto enough = [&] {
      ++looks;
      if (looks == c.releaseAtLook) writer->Close();
      return looks == c.enoughAtLook;
    };
    // The bound only keeps a faulty wait from hanging the test.
    const bool released = WaitForWriterRelease(CKString::FromUtf8(path.string()),
                                               Deadline::Bound(std::chrono::seconds(60)),
                                               {.poll = std::chrono::milliseconds(1),
                                                .enough = enough,
                                                .pollsPerInUseTest = c.pollsPerInUseTest});
    EXPECT_TRUE(released);
    EXPECT_EQ(looks, c.looks);
  }
}

TEST(WriterWaitTest, BoundReachedWhileHeldEndsTheWaitUnreleased) {
  TempDir dir;
  const auto path = dir / "job.TKT";
  WriterProcess writer(path);
  const auto start = Deadline::Clock::now();
  EXPECT_FALSE(WaitForWriterRelease(CKString::FromUtf8(path.string()),
                                    Deadline::Bound(std::chrono::seconds(1)),
                                    {.poll = std::chrono::milliseconds(10)}));
  EXPECT_GE(Deadline::Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(writer.holding());
}

}  // namespace
}  // namespace kvspl::test
