#include "platform/directory_watch.h"

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_test.h"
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

CKString Text(const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

// Walks the records as the system lays them out, checking the layout on the way.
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

class DirectoryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = DirectoryWatch::Open(Text(dir_.path() / ""));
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
      EXPECT_GT(bytes, 0u) << "nothing was lost";
      for (const Change& change : Walk(buffer_, bytes)) all.push_back(change);
      EXPECT_TRUE(watch_->Request(buffer_, sizeof buffer_));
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
  WriteFile(dir_.path() / std::filesystem::path(L"J\u00f6b\u2713.PRN"), "");

  const std::vector<Change> expected = {
      {kFileActionAdded, u"JOB1.TKT"},           {kFileActionRenamedOldName, u"JOB1.TKT"},
      {kFileActionRenamedNewName, u"JOB2.tkt"},  {kFileActionAdded, u"in.TKT"},
      {kFileActionRemoved, u"JOB2.tkt"},         {kFileActionRemoved, u"in.TKT"},
      {kFileActionAdded, u"J\u00f6b\u2713.PRN"},
  };
  EXPECT_EQ(Collect(expected.size()), expected);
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
  const std::vector<Change> expected = {
      {kFileActionAdded, u"LINUX.TMP"},
      {kFileActionRenamedOldName, u"LINUX.TMP"},
      {kFileActionRenamedNewName, u"LINUX.TKT"},
      {kFileActionAdded, u"LINUX.PRN"},
  };
  EXPECT_EQ(Collect(expected.size()), expected);
}

// More changes than the buffer holds, made while nobody waits: the system drops them and says
// so with a completion that holds no records; the service then looks at the directory.
TEST_F(DirectoryWatchTest, ChangesThatDoNotFitAreReportedAsLost) {
  constexpr int kFiles = 60;  // 60 records of 100 units: three times the buffer
  std::vector<Change> made;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = std::string(95, 'a' + i % 26) + std::to_string(10 + i) + ".TK";
    WriteFile(dir_ / name, "");
    made.push_back({kFileActionAdded, CKString::FromUtf8(name).str()});
  }
  // Whatever came before the loss is what was made, in order; then one completion is empty.
  std::vector<Change> before;
  bool lost = false;
  while (!lost && before.size() < made.size()) {
    uint32_t bytes = 123;
    ASSERT_EQ(watch_->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kCompleted);
    lost = bytes == 0;
    for (const Change& change : Walk(buffer_, bytes)) before.push_back(change);
    ASSERT_TRUE(watch_->Request(buffer_, sizeof buffer_));
  }
  EXPECT_TRUE(lost) << before.size() << " records delivered, none reported lost";
  ASSERT_LT(before.size(), made.size());
  EXPECT_EQ(before, std::vector<Change>(made.begin(), made.begin() + before.size()));

  // After the loss the watch goes on as before.
  WriteFile(dir_ / "after.TKT", "");
  EXPECT_EQ(Collect(1), (std::vector<Change>{{kFileActionAdded, u"after.TKT"}}));
}

TEST_F(DirectoryWatchTest, QuietDirectoryTimesOut) {
  std::filesystem::create_directory(dir_ / "sub");  // not a file: does not complete the request
  uint32_t bytes = 0;
  EXPECT_EQ(watch_->Wait(100, &bytes), DirectoryWatch::WaitResult::kTimedOut);
  WriteFile(dir_ / "late.TKT", "");
  EXPECT_EQ(Collect(1), (std::vector<Change>{{kFileActionAdded, u"late.TKT"}}))
      << "the request is still outstanding after the time-out";
}

TEST_F(DirectoryWatchTest, OneRequestAtATime) {
  alignas(FileNotifyInformation) std::byte other[kNotificationBufferSize];
  EXPECT_FALSE(watch_->Request(other, sizeof other));
  WriteFile(dir_ / "one.TKT", "");
  EXPECT_EQ(Collect(1), (std::vector<Change>{{kFileActionAdded, u"one.TKT"}}));
  uint32_t bytes = 0;
  watch_.reset(DirectoryWatch::Open(Text(dir_.path())).release());
  EXPECT_EQ(watch_->Wait(0, &bytes), DirectoryWatch::WaitResult::kFailed);
  EXPECT_EQ(watch_->failure(), "no change request outstanding");
}

TEST_F(DirectoryWatchTest, ClosingWithARequestOutstandingLetsGoOfTheDirectory) {
  watch_.reset();
  std::error_code error;
  std::filesystem::remove(dir_.path(), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_FALSE(std::filesystem::exists(dir_.path()));
}

TEST(DirectoryWatchOpenTest, DirectoryThatCannotBeWatchedFailsAtOnce) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  for (const auto& path : {dir / "missing" / "", dir / "plain"}) {
    auto watch = DirectoryWatch::Open(Text(path));
    alignas(FileNotifyInformation) std::byte buffer[kNotificationBufferSize];
    EXPECT_FALSE(watch->Request(buffer, sizeof buffer)) << path;
    uint32_t bytes = 0;
    EXPECT_EQ(watch->Wait(kGenerousMs, &bytes), DirectoryWatch::WaitResult::kFailed) << path;
    EXPECT_FALSE(watch->failure().empty()) << path;
  }
}

}  // namespace
}  // namespace kvspl::test
