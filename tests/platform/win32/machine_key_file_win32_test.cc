// The machine key file's checks on Windows, with access lists written explicitly: which trustees
// and which rights make a key file unsafe.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine_key_file.h"
#include "support/temp_dir.h"

namespace kvspl {
namespace {

const std::string kKeyText = std::string(64, 'a') + "\r\n";

struct LocalMemoryFree {
  void operator()(void* memory) const { LocalFree(memory); }
};

// The SID of the file's owner as SDDL text, so that access lists can name it.
std::wstring OwnerSid(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, LocalMemoryFree> descriptor_memory(descriptor);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(owner, &text)) return {};
  std::unique_ptr<void, LocalMemoryFree> text_memory(text);
  return text;
}

// Replaces the DACL of `path` with the one in `sddl` ("D:..."), protected from inheritance.
bool SetDacl(const std::filesystem::path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return false;
  }
  std::unique_ptr<void, LocalMemoryFree> descriptor_memory(descriptor);
  return SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor);
}

// The DACL of `path` as SDDL text ("D:...").
std::wstring DaclText(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  std::unique_ptr<void, LocalMemoryFree> descriptor_memory(descriptor);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return {};
  }
  std::unique_ptr<void, LocalMemoryFree> text_memory(text);
  return text;
}

// A key file at `path` whose DACL gives the owner everything, followed by `entries`; or, when
// `entries` starts with "D:", that DACL alone.
bool WriteKeyFile(const std::filesystem::path& path, const std::string& text,
                  const std::wstring& entries) {
  test::WriteFile(path, text);
  const std::wstring owner = OwnerSid(path);
  if (owner.empty()) return false;
  return SetDacl(path,
                 entries.rfind(L"D:", 0) == 0 ? entries : L"D:P(A;;FA;;;" + owner + L")" + entries);
}

struct AclCase {
  const char* name;
  const wchar_t* entries;
  MachineKeyError expected;
};

void CheckAclCases(const std::vector<AclCase>& cases) {
  test::TempDir dir;
  for (const AclCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir / (std::string(c.name) + ".key");
    ASSERT_TRUE(WriteKeyFile(path, kKeyText, c.entries)) << GetLastError();
    MachineKeyError error = MachineKeyError::kMissing;
    const SecretBytes text = ReadMachineKeyText(test::Path(path), &error);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(text.view(), c.expected == MachineKeyError::kNone ? kKeyText : "");
    SetDacl(path, L"D:P(A;;FA;;;" + OwnerSid(path) + L")");  // so that the folder can go
  }
}

TEST(MachineKeyFileWin32Test, AcceptsTheOwnerAloneAndRefusesEveryone) {
  CheckAclCases({
      {"OwnerOnly", L"", MachineKeyError::kNone},
      {"OwnerSystemAdministrators", L"(A;;FA;;;SY)(A;;FA;;;BA)", MachineKeyError::kNone},
      // Reading attributes and waiting on the file reveal nothing of the key.
      {"EveryoneMayReadAttributes", L"(A;;0x00100080;;;WD)", MachineKeyError::kNone},
      {"DenyingEveryone", L"(D;;FW;;;WD)", MachineKeyError::kNone},
      {"EveryoneMayRead", L"(A;;FR;;;WD)", MachineKeyError::kUnsafePermissions},
  });
}

TEST(MachineKeyFileWin32Test, RefusesOtherTrusteesAndTheNullDacl) {
  // Wine keeps no access lists on files: it maps them to the Unix mode bits, which hold the owner
  // and everyone only, so a grant to Users or a NULL DACL is gone when read back.
  test::TempDir dir;
  const std::filesystem::path probe = dir / "probe.key";
  ASSERT_TRUE(WriteKeyFile(probe, kKeyText, L"(A;;FW;;;BU)"));
  const bool kept = DaclText(probe).find(L";;;BU)") != std::wstring::npos;
  SetDacl(probe, L"D:P(A;;FA;;;" + OwnerSid(probe) + L")");
  if (!kept) GTEST_SKIP() << "this system does not keep a file's access list as written (Wine)";
  CheckAclCases({
      {"UsersMayWrite", L"(A;;FW;;;BU)", MachineKeyError::kUnsafePermissions},
      {"AuthenticatedUsersGeneric", L"(A;;GR;;;AU)", MachineKeyError::kUnsafePermissions},
      {"UsersMayChangeTheList", L"(A;;WD;;;BU)", MachineKeyError::kUnsafePermissions},
      {"NullDacl", L"D:NO_ACCESS_CONTROL", MachineKeyError::kUnsafePermissions},
  });
}

TEST(MachineKeyFileWin32Test, TellsMissingDirectoryAndOverlongApart) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.key");
  ASSERT_TRUE(WriteKeyFile(dir / "long.key", kKeyText + "0", L""));
  const struct {
    const char* name;
    MachineKeyError expected;
  } cases[] = {
      {"absent.key", MachineKeyError::kMissing},
      {"folder.key", MachineKeyError::kUnsafePermissions},
      {"long.key", MachineKeyError::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineKeyError error = MachineKeyError::kNone;
    EXPECT_TRUE(ReadMachineKeyText(test::Path(dir / c.name), &error).empty());
    EXPECT_EQ(error, c.expected);
  }
}

TEST(MachineKeyFileWin32Test, DefaultPathIsUnderProgramData) {
  const char* program_data = std::getenv("ProgramData");
  ASSERT_NE(program_data, nullptr);
  EXPECT_EQ(DefaultMachineKeyPath().CompareNoCase(
                CKString::FromUtf8(std::string(program_data) + "\\Kalvera\\cloud.key").c_str()),
            0);
}

TEST(MachineKeyFileWin32Test, CrashesInvokeNoErrorReporting) {
  const UINT before = GetErrorMode();
  KeepSecretsOutOfDumps();
  EXPECT_NE(GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
  SetErrorMode(before);
}

}  // namespace
}  // namespace kvspl
