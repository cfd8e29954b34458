// The machine key file on Windows: %ProgramData%\Kalvera\cloud.key, protected by its access list.
// ProgramData is readable by every user and its access list is inherited by default, so the check
// is what keeps the key private: the file's own DACL may grant reading or writing to its owner,
// SYSTEM and Administrators only.

#include "platform/win32/lean_windows.h"
// windows.h first: these need its types.
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <string>

#include "platform/machine_key_file.h"
#include "platform/win32/file_win32.h"
#include "platform/win32/kernel_handle.h"

namespace kvspl {
namespace {

struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

struct TaskMemoryFree {
  void operator()(wchar_t* memory) const { CoTaskMemFree(memory); }
};

// Any of these lets a trustee learn the key or replace it, directly or by rewriting the access
// list or taking ownership first. The generic rights appear in access lists written by programs
// that did not map them.
constexpr ACCESS_MASK kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_READ | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// True when nobody but `owner`, SYSTEM and Administrators is allowed to read or write. Denying
// entries only take rights away and are ignored; an allowing entry of a kind whose trustee is not
// a plain SID (conditional, object, compound) is not understood here and makes the list unsafe.
bool GrantsOnlyTrustedReaders(const ACL* dacl, PSID owner) {
  if (dacl == nullptr) return false;  // a NULL DACL grants everything to everyone
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for children, not this file
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
        break;
      default:
        return false;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReadOrWrite) == 0) continue;
    PSID trustee = const_cast<DWORD*>(&allowed->SidStart);
    if ((owner != nullptr && EqualSid(trustee, owner)) || IsWellKnown(trustee, WinLocalSystemSid) ||
        IsWellKnown(trustee, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

SecretBytes ReadMachineKeyText(const CKString& path, MachineKeyError* error) {
  *error = MachineKeyError::kMissing;
  // A reparse point is opened itself, not followed, so that its kind shows; backup semantics
  // lets a directory open too, to be refused below as it is on Linux.
  const kvspl::win32::KernelHandle file(CreateFileW(
      reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return {};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, LocalMemoryFree> descriptor_memory(descriptor);
  const DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((info.dwFileAttributes & not_regular) != 0 || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GrantsOnlyTrustedReaders(dacl, owner)) {
    *error = MachineKeyError::kUnsafePermissions;
    return {};
  }
  // One line of 64 digits and a line break (CR LF here); anything longer is malformed, so read
  // one byte more than the longest good file to tell.
  SecretBytes text(67);
  const int64_t size = kvspl::win32::ReadFully(file.get(), text.data(), text.size());
  if (size < 0) return {};
  if (static_cast<size_t>(size) == text.size()) {
    *error = MachineKeyError::kMalformed;
    return {};
  }
  text.Truncate(static_cast<size_t>(size));
  *error = MachineKeyError::kNone;
  return text;
}

CKString DefaultMachineKeyPath() {
  wchar_t* known = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known);
  std::unique_ptr<wchar_t, TaskMemoryFree> known_memory(known);  // to be freed even on failure
  std::wstring folder;
  if (found == S_OK) {
    folder = known;
  } else if (DWORD size = GetEnvironmentVariableW(L"ProgramData", nullptr, 0); size != 0) {
    folder.resize(size);
    folder.resize(GetEnvironmentVariableW(L"ProgramData", folder.data(), size));
  } else {
    folder = L"C:\\ProgramData";
  }
  folder += L"\\Kalvera\\cloud.key";
  return CKString(
      std::u16string_view(reinterpret_cast<const char16_t*>(folder.data()), folder.size()));
}

bool LetGroupReadMachineKey(const CKString&, const std::string& group, std::string* error) {
  *error = "a machine key on Windows is shared through its access list, not the group " + group;
  return false;
}

const char* MachineKeyProtectionHint() {
  return "an access list for SYSTEM, Administrators and the owner only: icacls <file> "
         "/inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F, and /remove any other user or "
         "group it still names";
}

// Windows has no per-process switch that keeps every dump out, as PR_SET_DUMPABLE does on Linux:
// an administrator (SeDebugPrivilege) can always read the process, and a debugger attached or a
// LocalDumps policy set by an administrator still writes dumps. What a process can turn off for
// itself is Windows Error Reporting: with SEM_NOGPFAULTERRORBOX a crash does not invoke it, so no
// report with a memory dump is queued or sent off the machine. Other users cannot open the
// process anyway (its default access list grants only its own account and SYSTEM). The error
// mode is inherited by the processes this one starts, which is what the agent wants too.
void KeepSecretsOutOfDumps() { SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); }

}  // namespace kvspl
