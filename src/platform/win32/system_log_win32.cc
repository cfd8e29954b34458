#include "platform/system_log.h"

#include "platform/win32/lean_windows.h"

#include <string>

void WriteSystemLog(SystemLogSeverity severity, std::string_view line) {
  // One call per line with the whole text, so lines of jobs that end together never mix.
  const std::string text = std::string("kvsplTU[") + std::to_string(GetCurrentProcessId()) +
                           "]: " + (severity == SystemLogSeverity::kInfo ? "" : "warning: ") +
                           std::string(line) + "\n";
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return;
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  OutputDebugStringW(wide.c_str());
}
