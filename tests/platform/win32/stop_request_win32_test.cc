#include "platform/stop_request.h"

#include <thread>
#include <vector>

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
  ASSERT_TRUE(watch->Request()) << watch->failure();

  // Events that do not ask for a stop go on to the system's handler.
  EXPECT_FALSE(kvspl::win32::HandleConsoleControl(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(StopRequested());

  // A port as a watch registers it: the request must wake it with one stop completion.
  kvspl::win32::KernelHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  ASSERT_TRUE(port.valid());
  kvspl::win32::RegisterStopPort(port.get());

  // "c:KEY" or "break:KEY".
  const std::string argument = ChildArgument();
  const std::string how = argument.substr(0, argument.find(':'));
  const std::string key = argument.substr(argument.find(':') + 1);
  DirectoryWatch::WaitResult result = DirectoryWatch::WaitResult::kFailed;
  std::vector<DirectoryChange> changes;
  std::thread watching([&] { result = watch->Wait(-1, &changes); });
  std::thread console([how] {
    kvspl::win32::HandleConsoleControl(how == "break" ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
  });
  console.join();
  watching.join();
  EXPECT_EQ(result, DirectoryWatch::WaitResult::kStopRequested);
  EXPECT_TRUE(StopRequested());

  // A second request changes nothing; every later wait, on this watch or a new one, stops.
  EXPECT_TRUE(kvspl::win32::HandleConsoleControl(CTRL_C_EVENT));
  int stops = 0;
  DWORD transferred = 0;
  ULONG_PTR completion_key = 0;
  OVERLAPPED* done = nullptr;
  while (GetQueuedCompletionStatus(port.get(), &transferred, &completion_key, &done, 0)) {
    EXPECT_EQ(completion_key, kvspl::win32::kStopCompletionKey);
    ++stops;
  }
  EXPECT_EQ(stops, 1);
  kvspl::win32::UnregisterStopPort(port.get());
  EXPECT_EQ(watch->Wait(-1, &changes), DirectoryWatch::WaitResult::kStopRequested);
  auto later = DirectoryWatch::Open(Text(dir.path()));
  ASSERT_TRUE(later->Request());
  EXPECT_EQ(later->Wait(-1, &changes), DirectoryWatch::WaitResult::kStopRequested);
  Rendezvous(key + "-ran").Set();
}

TEST(StopRequestTest, ConsoleRequestEndsTheWatch) {
  for (const char* how : {"c", "break"}) {
    SCOPED_TRACE(how);
    const std::string key = UniqueName("S");
    Rendezvous ran(key + "-ran");
    ChildTest child("StopRequestChild.DISABLED_EndsTheWatch", std::string(how) + ":" + key);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Join(kChildMs), std::optional<DWORD>(0));
    EXPECT_TRUE(ran.WaitFor(0)) << "the child did not run the case";
  }
}

}  // namespace
}  // namespace kvspl::test
