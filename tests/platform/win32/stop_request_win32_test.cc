#include "platform/stop_request.h"

#include <thread>

#include <gtest/gtest.h>

#include "child_test.h"
#include "platform/directory_watch.h"
#include "platform/win32/stop_port.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A stop request is for the whole process and never taken back, so each case runs in a child.

CKString Text(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// The agent's watching thread, blocked without a time limit, and the console's request arriving
// on a thread of its own, as the system delivers it.
TEST(StopRequestChild, DISABLED_EndsTheWatch) {
  InstallStopRequestHandlers();
  TempDir dir;
  auto watch = DirectoryWatch::Open(Text(dir.path()));
  alignas(FileNotifyInformation) std::byte buffer[kNotificationBufferSize];
  ASSERT_TRUE(watch->Request(buffer, sizeof buffer)) << watch->failure();

  // Events that do not ask for a stop go on to the system's handler.
  EXPECT_FALSE(kvspl::win32::HandleConsoleControl(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(StopRequested());

  const std::string how = ChildArgument();
  DirectoryWatch::WaitResult result = DirectoryWatch::WaitResult::kFailed;
  uint32_t bytes = 0;
  std::thread watching([&] { result = watch->Wait(-1, &bytes); });
  std::thread console([how] {
    kvspl::win32::HandleConsoleControl(how == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
  });
  console.join();
  watching.join();
  EXPECT_EQ(result, DirectoryWatch::WaitResult::kStopRequested);
  EXPECT_TRUE(StopRequested());

  // A second request changes nothing; every later wait, on this watch or a new one, stops.
  EXPECT_TRUE(kvspl::win32::HandleConsoleControl(CTRL_C_EVENT));
  EXPECT_EQ(watch->Wait(-1, &bytes), DirectoryWatch::WaitResult::kStopRequested);
  auto later = DirectoryWatch::Open(Text(dir.path()));
  ASSERT_TRUE(later->Request(buffer, sizeof buffer));
  EXPECT_EQ(later->Wait(-1, &bytes), DirectoryWatch::WaitResult::kStopRequested);
}

TEST(StopRequestTest, ConsoleRequestEndsTheWatch) {
  for (const char* how : {"c", "break"}) {
    SCOPED_TRACE(how);
    ChildTest child("StopRequestChild.DISABLED_EndsTheWatch", how);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Join(kChildMs), std::optional<DWORD>(0));
  }
}

}  // namespace
}  // namespace kvspl::test
