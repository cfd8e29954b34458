#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/message_box.h"
#include "support/temp_dir.h"

// msvcrt's own split of the command line, the one a C program's main receives.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob,
                              int* startup_info);

namespace kvspl::test {
namespace {

// Set for a copy of this program started as the message program: the copy writes the arguments
// it received to the named file, each as UTF-8 followed by a NUL, and exits before any test runs.
constexpr const char* kArgumentFileVariable = "KVSPL_TEST_ARGUMENT_FILE";

const bool kStartedAsMessageProgram = [] {
  const wchar_t* file = _wgetenv(L"KVSPL_TEST_ARGUMENT_FILE");
  if (file == nullptr || *file == L'\0') return false;
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  int startup_info = 0;
  __wgetmainargs(&argc, &argv, &env, 0, &startup_info);
  std::string out;
  // A handle the test made inheritable, named by its value: a program that could reach the
  // same file through it has inherited more than the standard streams.
  if (const wchar_t* leak = _wgetenv(L"KVSPL_TEST_LEAK_HANDLE"); leak != nullptr && *leak != 0) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wtoi64(leak)));
    wchar_t path[MAX_PATH] = {};
    const bool reachable = GetFinalPathNameByHandleW(handle, path, MAX_PATH, 0) != 0 &&
                           wcsstr(path, L"inheritable-file") != nullptr;
    out += reachable ? "inherited" : "not inherited";
    out += '\0';
  }
  for (int i = 1; i < argc; ++i) {
    out += CKString(reinterpret_cast<const char16_t*>(argv[i])).ToUtf8();
    out += '\0';
  }
  std::ofstream(std::filesystem::path(file), std::ios::binary) << out;
  ExitProcess(0);
}();

std::string ThisProgram() {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(path.data()), length))
      .ToUtf8();
}

std::vector<std::string> Split(const std::string& bytes) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : bytes) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv program_{"KVSPL_MESSAGE_PROGRAM", std::nullopt};
};

TEST_F(MessageBoxTest, ProgramGetsCaptionTextAndStyleAsSingleArguments) {
  ASSERT_FALSE(kStartedAsMessageProgram);
  ScopedEnv program("KVSPL_MESSAGE_PROGRAM", ThisProgram());
  const std::filesystem::path file = dir_ / "arguments";
  ScopedEnv argument_file(kArgumentFileVariable, file.string());
  struct Case {
    std::u16string caption;
    std::u16string text;
    uint32_t style;
  };
  const Case cases[] = {
      {u"Kalvera", u"Printed.", kMessageBoxOk},
      {u"Drucker \"B\u00fcro 2\"", u"Job\nfailed: \"x\" & <y>", kMessageBoxRtlReading},
      // Backslashes are literal except before a quote, and at the end of a quoted argument.
      {u"C:\\Spool\\", u"a\\\"b \\\\\" c\\\\", kMessageBoxOk},
      {u"\u05de\u05d3\u05e4\u05e1\u05ea", u"\t leading and trailing space ", kMessageBoxRtlReading},
      {u"", u"", kMessageBoxOk},
      {u"%PATH% $(id) `id`", u"^&|<>", kMessageBoxOk},
  };
  for (const Case& c : cases) {
    const std::string caption = CKString(std::u16string_view(c.caption)).ToUtf8();
    const std::string text = CKString(std::u16string_view(c.text)).ToUtf8();
    SCOPED_TRACE(caption);
    std::filesystem::remove(file);
    ShowMessageBox(CKString(std::u16string_view(c.text)), CKString(std::u16string_view(c.caption)),
                   c.style);
    // The call returned only once the program had written its file and exited.
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(Split(ReadFile(file)),
              (std::vector<std::string>{caption, text, std::to_string(c.style)}));
  }
}

TEST_F(MessageBoxTest, ProgramInheritsNoHandleButTheStandardStreams) {
  ScopedEnv program("KVSPL_MESSAGE_PROGRAM", ThisProgram());
  const std::filesystem::path file = dir_ / "arguments";
  ScopedEnv argument_file(kArgumentFileVariable, file.string());
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  const HANDLE leak = CreateFileW((dir_ / "inheritable-file").wstring().c_str(), GENERIC_WRITE, 0,
                                  &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(leak, INVALID_HANDLE_VALUE);
  ScopedEnv leak_value("KVSPL_TEST_LEAK_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(leak)));
  ShowMessageBox(u"text", u"caption", kMessageBoxOk);
  CloseHandle(leak);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Split(ReadFile(file)),
            (std::vector<std::string>{"not inherited", "caption", "text", "0"}));
}

TEST_F(MessageBoxTest, ProgramThatCannotStartCountsAsDismissedAndFallsBackToStderr) {
  const std::string missing = (dir_ / "no-such-program.exe").string();
  const std::string not_a_program = (dir_ / "plain-file.exe").string();
  WriteFile(not_a_program, "not a program");
  for (const std::string& program_path : {missing, not_a_program}) {
    SCOPED_TRACE(program_path);
    ScopedEnv program("KVSPL_MESSAGE_PROGRAM", program_path);
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    ShowMessageBox(u"the text\nsecond line", u"the caption", kMessageBoxOk);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the caption: the text second line\n");
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace kvspl::test
