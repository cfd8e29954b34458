#include "platform/system_log.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win32_test_files.h"

namespace kvspl::test {
namespace {

// OutputDebugString raises an exception that a debugger catches; a vectored handler sees it first
// and takes the text, so the test reads what a debugger would show.
constexpr DWORD kPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kWidePrintException = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

std::mutex captured_mutex;
std::vector<std::string> captured;

LONG CALLBACK Capture(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode == kPrintException && record->NumberParameters >= 2) {
    const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    std::lock_guard<std::mutex> lock(captured_mutex);
    captured.emplace_back(
        text, record->ExceptionInformation[0] > 0 ? record->ExceptionInformation[0] - 1 : 0);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (record->ExceptionCode == kWidePrintException && record->NumberParameters >= 2) {
    const auto* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
    const int units = static_cast<int>(record->ExceptionInformation[0]) - 1;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, units, utf8.data(), bytes, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(captured_mutex);
    captured.push_back(utf8 + " (wide)");
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(SystemLogWin32Test, LinesGoToTheDebugOutput) {
  void* handler = AddVectoredExceptionHandler(1, Capture);
  ASSERT_NE(handler, nullptr);
  // ASCII only: the narrow form of the text is in the ANSI code page, not UTF-8.
  WriteSystemLog(SystemLogSeverity::kInfo, "job 12 delivered 100% to %s");
  WriteSystemLog(SystemLogSeverity::kWarning, "job 13 failed");
  RemoveVectoredExceptionHandler(handler);

  std::lock_guard<std::mutex> lock(captured_mutex);
  const std::string prefix = "kvsplTU[" + std::to_string(GetCurrentProcessId()) + "]: ";
  // Windows raises the wide text and, when nobody takes it, the narrow one; taking the first
  // suffices, but whichever arrives must carry the whole line once.
  ASSERT_FALSE(captured.empty()) << "no debug output seen";
  std::string all;
  for (const std::string& text : captured) all += text + "|";
  EXPECT_NE(all.find(prefix + "job 12 delivered 100% to %s\n"), std::string::npos) << all;
  EXPECT_NE(all.find(prefix + "warning: job 13 failed\n"), std::string::npos) << all;
}

}  // namespace
}  // namespace kvspl::test
