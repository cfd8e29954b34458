// ShowMessageBox on Windows: MessageBoxW, or the program named by KVSPL_MESSAGE_PROGRAM as on
// Linux.
//
// Windows has no argument vector, only a command line that the started program splits again,
// most with the C runtime's rules. Each argument is quoted for those rules, so caption and text
// arrive as single arguments whatever spaces, quotes or backslashes they hold. No shell is
// involved. The program inherits the environment and the standard streams, and no other handle.

#include "platform/win32/lean_windows.h"

#include <cstddef>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "platform/win32/kernel_handle.h"

namespace {

std::wstring EnvironmentValue(const wchar_t* name) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length);
  }
}

std::wstring Wide(const CKString& text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.c_str()), text.GetLength());
}

// Appends `argument` quoted for the C runtime's command-line rules: inside quotes, backslashes
// are literal unless they precede a quote, where each pair stands for one backslash and an odd
// one escapes the quote.
void AppendQuoted(std::wstring& command_line, const std::wstring& argument) {
  if (!command_line.empty()) command_line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    command_line += argument;
    return;
  }
  command_line += L'"';
  size_t backslashes = 0;
  for (const wchar_t unit : argument) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    if (unit == L'"') {
      command_line.append(backslashes * 2 + 1, L'\\');
    } else {
      command_line.append(backslashes, L'\\');
    }
    backslashes = 0;
    command_line += unit;
  }
  // The closing quote must not be escaped by backslashes that end the argument.
  command_line.append(backslashes * 2, L'\\');
  command_line += L'"';
}

// The program's own name is split by simpler rules (up to the next quote, no escapes); a path
// cannot hold a quote, so quoting it whole is enough.
std::wstring ProgramArgument(const std::wstring& program) {
  if (program.find_first_of(L" \t") == std::wstring::npos) return program;
  return L"\"" + program + L"\"";
}

// The standard handles that a started program may inherit: those that are set and inheritable.
std::vector<HANDLE> InheritableStandardHandles() {
  std::vector<HANDLE> handles;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    DWORD flags = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) == 0) {
      continue;
    }
    bool seen = false;
    for (const HANDLE other : handles) seen = seen || other == handle;
    if (!seen) handles.push_back(handle);
  }
  return handles;
}

// An attribute list that limits inheritance to `handles`.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size / sizeof(std::max_align_t) + 1);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialised_ = true;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      list_ = list;
    }
  }
  ~InheritList() {
    if (initialised_) {
      DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Null when the list could not be made.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<std::max_align_t> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Runs `command_line` without a shell and waits until the program has ended. False when it
// could not be started.
bool RunAndWait(std::wstring command_line) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  std::vector<HANDLE> standard = InheritableStandardHandles();
  const InheritList inherit(standard);
  // Inheritance is limited to the standard handles; where the list cannot be made, nothing is
  // inherited rather than everything (a program on a console still reaches that console).
  const bool inherit_standard = !standard.empty() && inherit.get() != nullptr;
  DWORD flags = 0;
  if (inherit_standard) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.lpAttributeList = inherit.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line; it is a copy of our own.
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit_standard, flags,
                      nullptr, nullptr, &startup.StartupInfo, &process)) {
    return false;
  }
  // Wine starts a Unix program (a test's message program) without a process handle, and then
  // leaves whatever was on its stack in hThread: closing that could close one of our own handles
  // (the directory watch's port, say). With no process handle there is nothing to wait on and
  // nothing of ours to close.
  if (process.hProcess == nullptr) return true;
  const kvspl::win32::KernelHandle process_handle(process.hProcess);
  const kvspl::win32::KernelHandle thread_handle(process.hThread);
  WaitForSingleObject(process_handle.get(), INFINITE);
  return true;
}

}  // namespace

void ShowMessageBox(const CKString& text, const CKString& caption, uint32_t style) {
  const std::wstring program = EnvironmentValue(L"KVSPL_MESSAGE_PROGRAM");
  if (!program.empty()) {
    std::wstring command_line = ProgramArgument(program);
    AppendQuoted(command_line, Wide(caption));
    AppendQuoted(command_line, Wide(text));
    AppendQuoted(command_line, std::to_wstring(style));
    if (!RunAndWait(std::move(command_line))) WriteMessageToStandardError(caption, text);
    return;
  }
  // No owner window: the agent has none.
  if (MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                  reinterpret_cast<const wchar_t*>(caption.c_str()), style) == 0) {
    WriteMessageToStandardError(caption, text);
  }
}
