// Small helpers the Windows tests of the file parts share.

#ifndef KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_
#define KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "kvutil/ckstring.h"

#undef DeleteFile

namespace kvspl::test {

// The path as the agent's code takes it, UTF-16 as Windows spells it.
inline CKString WidePath(const std::filesystem::path& path) {
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(path.c_str())));
}

// Owns a HANDLE for the length of a test.
class TestHandle {
 public:
  explicit TestHandle(HANDLE handle) : handle_(handle) {}
  ~TestHandle() {
    if (valid()) CloseHandle(handle_);
  }
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens `path` as another program would; `share` is what that program lets others do.
inline HANDLE OpenForWriting(const std::filesystem::path& path, DWORD share) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A symbolic link at `link` to the file `target`; false when this system will not make one
// (no privilege, or a file system without them).
inline bool MakeFileLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged) &&
      !CreateSymbolicLinkW(link.c_str(), target.c_str(), 0)) {
    return false;
  }
  // Some Wine versions answer success without leaving a reparse point under the name.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return true;
  }
  DeleteFileW(link.c_str());
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

// True under Wine, which keeps some of Windows' promises only in part.
inline bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_
