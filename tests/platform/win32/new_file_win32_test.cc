/*
 * Checks how a new output file is created, written and protected on Windows. Create takes a policy
 * for a name already in use, refuse or replace, and gives nothing on failure; data then goes in
 * through Append and WriteAt, and Close comes before the contents are read back. The last test
 * closes the file and reads its DACL from the path, to see who was granted access. Each test works
 * in a temporary folder of its own.
 */
#include "platform/new_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace kvspl::test {
namespace {

TEST(NewFileWin32Test, AppendsAndPatchesInPlace) {
  TempDir dir;
  auto file = NewFile::Create(WidePath(dir / "a.zip"), NewFile::Existing::kRefuse);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Append("HEADER", 6));
  ASSERT_TRUE(file->Append("-body", 5));
  // The first two appends make 11 bytes, "HEADER-body". The patch covers bytes 0 to 3, and the
  // next append still lands at offset 11, giving 12 bytes in all. Had the patch moved the
  // position, "!" would have overwritten the "E" at offset 4.
  ASSERT_TRUE(file->WriteAt(0, "head", 4));  // a patch leaves the append position alone
  ASSERT_TRUE(file->Append("!", 1));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(dir / "a.zip"), "headER-body!");
}

TEST(NewFileWin32Test, ExistingFilesAreRefusedOrReplaced) {
  TempDir dir;
  const auto path = dir / "seal.bin";
  WriteFile(path, "old contents");
  EXPECT_FALSE(NewFile::Create(WidePath(path), NewFile::Existing::kRefuse));
  // Refusing must happen before anything is truncated, so the old bytes are compared and not just
  // the result of Create.
  EXPECT_EQ(ReadFile(path), "old contents");

  auto file = NewFile::Create(WidePath(path), NewFile::Existing::kReplace);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Append("new", 3));
  ASSERT_TRUE(file->Close());
  // The new text is shorter than the old, so any bytes left over from "old contents" would show up
  // here.
  EXPECT_EQ(ReadFile(path), "new");

  // A folder that does not exist: nothing to create the file in.
  EXPECT_FALSE(NewFile::Create(WidePath(dir / "missing" / "x"), NewFile::Existing::kReplace));
}

TEST(NewFileWin32Test, ALinkIsReplacedItselfAndItsTargetIsLeftAlone) {
  TempDir dir;
  WriteFile(dir / "target.txt", "keep me");
  // Windows lets a process make symbolic links only with a certain privilege or in developer mode,
  // so failing to make one is a reason to skip, not a fault in NewFile.
  if (!MakeFileLink(dir / "out.zip", dir / "target.txt")) {
    GTEST_SKIP() << "no symbolic link could be made here (error " << GetLastError() << ")";
  }
  EXPECT_FALSE(NewFile::Create(WidePath(dir / "out.zip"), NewFile::Existing::kRefuse));
  auto file = NewFile::Create(WidePath(dir / "out.zip"), NewFile::Existing::kReplace);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Append("zip", 3));
  ASSERT_TRUE(file->Close());
  // Both reads are needed. Writing through the link would also make out.zip read as "zip", but
  // target.txt would then have changed too.
  EXPECT_EQ(ReadFile(dir / "target.txt"), "keep me");
  EXPECT_EQ(ReadFile(dir / "out.zip"), "zip");
}

TEST(NewFileWin32Test, OnlyTheOwnerAndTheSystemMayOpenTheFile) {
  TempDir dir;
  auto file = NewFile::Create(WidePath(dir / "cloud.key"), NewFile::Existing::kRefuse);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Close());

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // dacl points into descriptor, which the system allocates and this test frees with LocalFree
  // after the last entry has been read.
  ASSERT_EQ(
      GetNamedSecurityInfoW((dir / "cloud.key").c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
      static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL would let everyone in";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // Wine does not keep the descriptor's control bits; Windows must show the DACL protected.
  if (!RunningUnderWine()) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the folder";
  }

  // Every entry grants one of: this user, SYSTEM, Administrators.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  TestHandle owned_token(token);
  // Holds a TOKEN_USER and the SID behind it: at most 16 + 68 = 84 bytes in a 64-bit build.
  char user_buffer[256] = {};
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buffer, sizeof(user_buffer), &size));
  const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  BYTE system[SECURITY_MAX_SID_SIZE];
  BYTE admins[SECURITY_MAX_SID_SIZE];
  // The sizes go in as the room available and come back as the length of the SID written.
  DWORD system_size = sizeof(system);
  DWORD admins_size = sizeof(admins);
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size));
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size));
  int user_entries = 0;
  EXPECT_GT(dacl->AceCount, 0);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &entry));
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // Entries of other types are passed over, as this loop judges only plain grants of access.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    const bool allowed = EqualSid(sid, user) || EqualSid(sid, system) || EqualSid(sid, admins);
    // The text serves the failure message alone. It stays null if the conversion fails, and "?" is
    // printed instead.
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    EXPECT_TRUE(allowed) << "access granted to " << std::filesystem::path(text ? text : L"?");
    if (text) LocalFree(text);
    if (EqualSid(sid, user)) ++user_entries;
  }
  // One entry for the user exactly: none would lock the owner out, and a second would mean that
  // another source added to the list.
  EXPECT_EQ(user_entries, 1);
  LocalFree(descriptor);
}

}  // namespace
}  // namespace kvspl::test
