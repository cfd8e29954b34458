// The directory watch on ReadDirectoryChangesW: what Windows (and Wine) add to the contract
// (directory_watch_test.cc).

#include "platform/directory_watch.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_test.h"
#include "platform/directory_watch_fixture.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Where a Linux process finds `path`; empty when this is not Wine.
std::string UnixPath(const std::filesystem::path& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* unix_path = to_unix(path.wstring().c_str());
  if (unix_path == nullptr) return {};
  std::string result(unix_path);
  HeapFree(GetProcessHeap(), 0, unix_path);
  return result;
}

// Runs `script` with the Linux shell, outside Wine, through Wine's "start /unix"; waits for the
// launcher to end.
bool RunUnixScript(const std::string& script_unix_path) {
  std::wstring command = L"start.exe /wait /unix /bin/sh " +
                         std::wstring(script_unix_path.begin(), script_unix_path.end());
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return false;
  }
  kvspl::win32::KernelHandle process(info.hProcess);
  kvspl::win32::KernelHandle thread(info.hThread);
  return WaitForSingleObject(process.get(), kChildMs) == WAIT_OBJECT_0;
}

// The agent runs under Wine while the printer drivers' stand-ins, and any Linux program that
// drops a ticket in, are Linux processes: their changes must reach the watch as well.
TEST_F(DirectoryWatchTest, SeesTicketsThatALinuxProcessWritesAndRenames) {
  const std::string directory = UnixPath(dir_.path());
  const std::string script = UnixPath(elsewhere_ / "drop.sh");
  if (directory.empty() || script.empty()) GTEST_SKIP() << "not running under Wine";
  WriteFile(elsewhere_ / "drop.sh", "set -e\ncd '" + directory +
                                        "'\n"
                                        "printf t > LINUX.TMP\n"
                                        "mv LINUX.TMP LINUX.TKT\n"
                                        "printf p > LINUX.PRN\n");
  ASSERT_TRUE(RunUnixScript(script));
  const Changes expected = {
      {kAdded, u"LINUX.TMP"},
      {kRenamedOldName, u"LINUX.TMP"},
      {kRenamedNewName, u"LINUX.TKT"},
      {kAdded, u"LINUX.PRN"},
  };
  EXPECT_EQ(Collect(expected.size()), expected);
}

// More changes than the buffer holds, made while nobody waits: the system drops them and says
// so with a completion that holds no changes; the service then looks at the directory.
TEST_F(DirectoryWatchTest, ChangesThatDoNotFitAreReportedAsLost) {
  constexpr int kFiles = 60;  // 60 records of 100 units: three times the buffer
  Changes made;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = std::string(95, 'a' + i % 26) + std::to_string(10 + i) + ".TK";
    WriteFile(dir_ / name, "");
    made.push_back({kAdded, CKString::FromUtf8(name)});
  }
  // Whatever came before the loss is what was made, in order; then one completion is empty.
  Changes before;
  bool lost = false;
  while (!lost && before.size() < made.size()) {
    Changes changes = {{kAdded, u"stale"}};
    ASSERT_EQ(watch_->Wait(kGenerousMs, &changes), DirectoryWatch::WaitResult::kCompleted);
    lost = changes.empty();
    before.insert(before.end(), changes.begin(), changes.end());
    ASSERT_TRUE(watch_->Request());
  }
  EXPECT_TRUE(lost) << before.size() << " records delivered, none reported lost";
  ASSERT_LT(before.size(), made.size());
  EXPECT_EQ(before, Changes(made.begin(), made.begin() + before.size()));

  // After the loss the watch goes on as before.
  WriteFile(dir_ / "after.TKT", "");
  EXPECT_EQ(Collect(1), (Changes{{kAdded, u"after.TKT"}}));
}

}  // namespace
}  // namespace kvspl::test
