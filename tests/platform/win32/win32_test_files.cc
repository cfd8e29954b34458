/*
 * Windows helpers shared by the tests: path conversion, an owning handle, opening a file as a
 * writer, making symbolic links and detecting Wine.
 */
#include "platform/win32/win32_test_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kvspl::test {

CKString WidePath(const std::filesystem::path& path) {
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(path.c_str())));
}

TestHandle::~TestHandle() {
  if (valid()) CloseHandle(handle_);
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; neither may be closed.
bool TestHandle::valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void* OpenForWriting(const std::filesystem::path& path, unsigned long share) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool MakeFileLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Windows versions that do not know the unprivileged flag reject it, hence the second try
  // without flags.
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
  // Set after DeleteFileW, which may change the last error the caller prints.
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

bool RunningUnderWine() {
  // ntdll is loaded in every process, and this lookup adds no reference to release.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kvspl::test
