#include "platform/new_file.h"

#include <algorithm>
#include <string>

#include "platform/win32/file_win32.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace kvspl {
namespace {

using win32::UniqueFileHandle;

// A security descriptor whose protected DACL lets the creating user, SYSTEM and the
// Administrators group in and nobody else: nothing is inherited from the folder, whatever it
// grants. Freed with LocalFree.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    UniqueFileHandle owned_token(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &sid)) return;
    const std::wstring text = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    LocalFree(sid);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                         &descriptor_, nullptr);
  }
  ~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

class Win32NewFile final : public NewFile {
 public:
  explicit Win32NewFile(UniqueFileHandle file) : file_(std::move(file)) {}

  bool Append(const void* bytes, size_t count) override {
    if (!WriteAll(end_, bytes, count)) return false;
    end_ += count;
    return true;
  }

  bool WriteAt(uint64_t offset, const void* bytes, size_t count) override {
    return WriteAll(offset, bytes, count);
  }

  bool Close() override { return file_.reset(); }

 private:
  // Every write names its offset, so a patch never moves where the next append goes.
  bool WriteAll(uint64_t offset, const void* bytes, size_t count) {
    if (!file_.valid()) return false;
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file_.get(), next, chunk, &written, &at) || written == 0) return false;
      next += written;
      count -= written;
      offset += written;
    }
    return true;
  }

  UniqueFileHandle file_;
  uint64_t end_ = 0;
};

}  // namespace

std::unique_ptr<NewFile> NewFile::Create(const CKString& path, Existing existing) {
  const wchar_t* name = win32::Wide(path);
  // DeleteFileW removes a symbolic link itself, never the file it leads to.
  if (existing == Existing::kReplace && !DeleteFileW(name) &&
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    return nullptr;
  }
  OwnerOnlySecurity security;
  if (security.get() == nullptr) return nullptr;  // never a file others could read
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), security.get(), FALSE};
  // CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT never follows a link and never opens a file
  // someone slipped in after the delete.
  UniqueFileHandle file(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    &attributes, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return nullptr;
  return std::make_unique<Win32NewFile>(std::move(file));
}

}  // namespace kvspl
