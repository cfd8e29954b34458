/*
 * Checks questions asked about a process by its id: whether it runs, which arguments it was
 * started with, and how it would see a path. They are put to this process, to a child held
 * suspended and then allowed to finish, and to ids that belong to no process. ProcessArguments
 * gives a list for a running process and nothing for one that has ended.
 */
#include "platform/process_status.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/win32/win32_test_files.h"

namespace kvspl::test {
namespace {

TEST(ProcessStatusWin32Test, ThisProcessRunsAndHasItsArguments) {
  const long self = static_cast<long>(GetCurrentProcessId());
  EXPECT_TRUE(IsProcessRunning(self));
  const auto arguments = ProcessArguments(self);
  ASSERT_TRUE(arguments);
  ASSERT_FALSE(arguments->empty());
  // Ties the test to its program: the executable's name or path must contain "platform_tests".
  EXPECT_NE((*arguments)[0].find("platform_tests"), std::string::npos) << (*arguments)[0];
}

TEST(ProcessStatusWin32Test, AChildRunsUntilItEnds) {
  // Started suspended, so it is surely running while asked about, and ended on our word.
  std::wstring command = L"cmd.exe /c exit 3 \"quoted arg\" back\\\\\\\"slash";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  // CreateProcessW may write to the command line, so it gets the string's own buffer and not a
  // literal.
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                             nullptr, nullptr, &startup, &child));
  TestHandle process(child.hProcess);
  TestHandle thread(child.hThread);
  const long pid = static_cast<long>(child.dwProcessId);

  EXPECT_TRUE(IsProcessRunning(pid));
  const auto arguments = ProcessArguments(pid);
  ASSERT_TRUE(arguments);
  // Windows quoting rules apply. Quotes around "quoted arg" are dropped and its space kept. The
  // command line holds three backslashes before the last quote, which stand for one backslash and
  // a literal quote: back\"slash.
  EXPECT_EQ(*arguments, (std::vector<std::string>{"cmd.exe", "/c", "exit", "3", "quoted arg",
                                                  "back\\\"slash"}));

  // Without this the suspended child never ends, and the wait below runs out after 60 seconds.
  ResumeThread(thread.get());
  ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 3u);
  // Ended, though our handle still keeps its record.
  EXPECT_FALSE(IsProcessRunning(pid));
  EXPECT_FALSE(ProcessArguments(pid));
}

// Zero, negative and unassigned ids are ordinary input and yield a plain false or an empty result.
TEST(ProcessStatusWin32Test, NoProcessIsNotRunning) {
  EXPECT_FALSE(IsProcessRunning(0));
  EXPECT_FALSE(IsProcessRunning(-5));
  // Process ids are multiples of four; this one is never handed out.
  EXPECT_FALSE(IsProcessRunning(0x7FFFFFF3));
  EXPECT_FALSE(ProcessArguments(0));
}

TEST(ProcessStatusWin32Test, PathsAreTakenAsGiven) {
  const long self = static_cast<long>(GetCurrentProcessId());
  // The trailing backslash is kept, and the relative path below is not resolved against a working
  // directory.
  EXPECT_EQ(PathAsSeenByProcess(self, "C:\\spool\\"), "C:\\spool\\");
  EXPECT_EQ(PathAsSeenByProcess(self, "spool"), "spool");
}

}  // namespace
}  // namespace kvspl::test
