#include "platform/process_status.h"

#include "platform/win32/lean_windows.h"
// windows.h first: winternl.h needs its types.
#include <winternl.h>

#include "platform/win32/file_win32.h"

using kvspl::win32::UniqueFileHandle;

namespace {

std::string ToUtf8(const wchar_t* text, size_t units) {
  if (units == 0) return {};
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), result.data(), bytes, nullptr,
                        nullptr);
  }
  return result;
}

// Splits a command line as the C run-time does for argv: blanks separate arguments outside
// double quotes, 2n backslashes before a quote give n and the quote counts, 2n+1 give n and a
// literal quote; the program name (first) ends at the first blank outside quotes, backslashes
// taken literally.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> arguments;
  size_t i = 0;
  const size_t n = line.size();
  // The program name.
  {
    std::wstring name;
    bool quoted = false;
    for (; i < n; ++i) {
      const wchar_t c = line[i];
      if (c == L'"') {
        quoted = !quoted;
      } else if (!quoted && (c == L' ' || c == L'\t')) {
        break;
      } else {
        name += c;
      }
    }
    arguments.push_back(name);
  }
  for (;;) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring argument;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      if (line[i] == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') ++slashes, ++i;
        if (i < n && line[i] == L'"') {
          argument.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            argument += L'"';
            ++i;
          }
        } else {
          argument.append(slashes, L'\\');
        }
      } else if (line[i] == L'"') {
        // Inside quotes, a doubled quote stands for one.
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          argument += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
  return arguments;
}

// The command line of process `pid`, read through NtQueryInformationProcess (class 60,
// ProcessCommandLineInformation), which needs only the limited query right.
std::optional<std::wstring> CommandLineOf(long pid) {
  if (static_cast<DWORD>(pid) == GetCurrentProcessId()) return std::wstring(GetCommandLineW());
  using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  UniqueFileHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return std::nullopt;
  constexpr ULONG kProcessCommandLineInformation = 60;
  ULONG size = 0;
  query(process.get(), kProcessCommandLineInformation, nullptr, 0, &size);
  if (size >= sizeof(UNICODE_STRING)) {
    std::vector<unsigned char> buffer(size);
    if (query(process.get(), kProcessCommandLineInformation, buffer.data(), size, &size) >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
  }
  // Systems without that class (before Windows 8.1, Wine): the process's own parameter block,
  // reached through its PEB, which takes the right to read its memory.
  UniqueFileHandle readable(
      OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
  if (!readable.valid()) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(readable.get(), 0 /* ProcessBasicInformation */, &basic, sizeof(basic), nullptr) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(readable.get(), basic.PebBaseAddress, &peb, sizeof(peb), nullptr) ||
      peb.ProcessParameters == nullptr ||
      !ReadProcessMemory(readable.get(), peb.ProcessParameters, &parameters, sizeof(parameters),
                         nullptr)) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !ReadProcessMemory(readable.get(), parameters.CommandLine.Buffer,
                                          line.data(), parameters.CommandLine.Length, nullptr)) {
    return std::nullopt;
  }
  return line;
}

}  // namespace

bool IsProcessRunning(long pid) {
  if (pid <= 0) return false;
  UniqueFileHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) {
    // A process we may not look at still exists; no process with the id gives
    // ERROR_INVALID_PARAMETER.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return false;
  if (code != STILL_ACTIVE) return false;
  // A process may also have ended with 259 as its code; its handle tells for sure.
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::vector<std::string>> ProcessArguments(long pid) {
  if (pid <= 0 || !IsProcessRunning(pid)) return std::nullopt;
  const auto line = CommandLineOf(pid);
  if (!line || line->empty()) return std::nullopt;
  std::vector<std::string> arguments;
  for (const std::wstring& argument : SplitCommandLine(*line)) {
    arguments.push_back(ToUtf8(argument.data(), argument.size()));
  }
  return arguments;
}

std::string PathAsSeenByProcess(long pid, const std::string& path) {
  // Another process's working directory is not ours to read on Windows; a relative path is taken
  // from ours, which is the same for a process we started ourselves.
  (void)pid;
  return path;
}
