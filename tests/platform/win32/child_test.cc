/*
 * Runs a helper test in a second copy of this program and lets the two processes meet. The
 * constructor passes the argument through an environment variable, which ChildArgument reads on
 * the other side. A failed start leaves process_ invalid, and the later calls check for that.
 */
#include "child_test.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/ckstring.h"

namespace kvspl::test {
namespace {

constexpr char kArgumentVariable[] = "KVSPL_TEST_CHILD_ARGUMENT";

// Copies unit by unit, which is enough because wchar_t holds one UTF-16 unit on Windows.
std::wstring Wide(const std::string& utf8) {
  const std::u16string text = CKString::FromUtf8(utf8).str();
  return std::wstring(text.begin(), text.end());
}

}  // namespace

ChildTest::ChildTest(const std::string& test, const std::string& argument, DWORD flags) {
  wchar_t program[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, program, sizeof program / sizeof program[0]);
  // A length equal to the buffer size means the path was cut off, so nothing is started.
  if (length == 0 || length >= sizeof program / sizeof program[0]) return;
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=" + Wide(test) +
                         L" --gtest_also_run_disabled_tests --gtest_brief=1";
  // The child inherits this environment; set the argument for it alone, then put it back.
  SetEnvironmentVariableW(Wide(kArgumentVariable).c_str(), Wide(argument).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write to its command line, so it gets a mutable, terminated copy.
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  if (CreateProcessW(program, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                     &startup, &info)) {
    CloseHandle(info.hThread);
    process_.reset(info.hProcess);
    id_ = info.dwProcessId;
  }
  SetEnvironmentVariableW(Wide(kArgumentVariable).c_str(), nullptr);
}

ChildTest::~ChildTest() {
  // A zero wait only asks whether the child still runs; WAIT_TIMEOUT means it does.
  if (process_.valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) Kill();
}

std::optional<DWORD> ChildTest::Join(int timeout_ms) {
  // Nullopt covers a child that never started as well as one still running at the timeout.
  if (!process_.valid() ||
      WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
  return code;
}

void ChildTest::Kill() {
  if (!process_.valid()) return;
  TerminateProcess(process_.get(), 99);
  // TerminateProcess only begins the ending, so wait until the process is really gone.
  WaitForSingleObject(process_.get(), kChildMs);
}

std::string ChildArgument() {
  wchar_t value[4096];
  const DWORD length =
      GetEnvironmentVariableW(Wide(kArgumentVariable).c_str(), value, sizeof value / sizeof *value);
  if (length == 0 || length >= sizeof value / sizeof *value) return {};
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(value), length)).ToUtf8();
}

Rendezvous::Rendezvous(const std::string& name)
    : event_(CreateEventW(nullptr, TRUE, FALSE, Wide(name).c_str())) {}

void Rendezvous::Set() { SetEvent(event_.get()); }

bool Rendezvous::WaitFor(int timeout_ms, HANDLE process) {
  const HANDLE handles[2] = {event_.get(), process};
  const DWORD woken =
      WaitForMultipleObjects(process ? 2 : 1, handles, FALSE, static_cast<DWORD>(timeout_ms));
  // If both handles are signalled the lower index is reported, so a Set just before the process
  // ended still counts.
  return woken == WAIT_OBJECT_0;
}

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

}  // namespace kvspl::test
