// The machine key file on Linux: its mode, and the files that are refused.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "kvcoms/machine_key.h"
#include "kvcoms/token_seal.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A created key file holds hex text, and this test follows it from creation to the bytes read
// back. The second create must return false and leave the first file in place, since replacing the
// key would make trailers sealed with it unreadable.
TEST(MachineKeyTest, CreatedKeyIsPrivateAndReadsBack) {
  TempDir dir;
  const CKString path = CKString::FromUtf8((dir / "cloud.key").string());
  ASSERT_TRUE(CreateMachineKey(path));
  EXPECT_FALSE(CreateMachineKey(path));  // never replaced
  struct stat st {};
  ASSERT_EQ(stat((dir / "cloud.key").c_str(), &st), 0);
  // The mask drops the file type bits, so the comparison covers just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(dir / "cloud.key");
  // 64 hex digits and a line break make 65 characters; two digits per byte give a 32-byte key.
  EXPECT_EQ(text.size(), 65u);

  // Starts at a value other than the expected one, so the check below proves that the call wrote
  // kNone.
  MachineKeyError error = MachineKeyError::kMissing;
  const SecretBytes key = ReadMachineKey(path, &error);
  EXPECT_EQ(error, MachineKeyError::kNone);
  ASSERT_EQ(key.size(), kMachineKeyBytes);
  // The first two digits of the text are the first byte of the key: "3f..." must read back as
  // 0x3f.
  EXPECT_EQ(static_cast<int>(key.data()[0]), std::stoi(text.substr(0, 2), nullptr, 16));

  // Two keys differ.
  ASSERT_TRUE(CreateMachineKey(CKString::FromUtf8((dir / "other.key").string())));
  EXPECT_NE(ReadFile(dir / "other.key"), text);
}

TEST(MachineKeyTest, KeyFilesThatAreRefused) {
  TempDir dir;
  // Valid text for a key whose bytes are each 0xaa. The permission cases reuse it, so that the
  // mode alone decides their outcome.
  const std::string good(64, 'a');
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    MachineKeyError expected;
  } cases[] = {
      {"owner only", good + "\n", 0600, MachineKeyError::kNone},
      {"no line break", good, 0400, MachineKeyError::kNone},
      {"CRLF", good + "\r\n", 0600, MachineKeyError::kNone},
      {"group may read", good, 0640, MachineKeyError::kNone},
      {"others may read", good, 0644, MachineKeyError::kUnsafePermissions},
      {"others may write", good, 0602, MachineKeyError::kUnsafePermissions},
      {"group may write", good, 0660, MachineKeyError::kUnsafePermissions},
      {"63 digits", std::string(63, 'a'), 0600, MachineKeyError::kMalformed},
      {"65 digits", std::string(65, 'a'), 0600, MachineKeyError::kMalformed},
      {"not hex", std::string(63, 'a') + "g", 0600, MachineKeyError::kMalformed},
      {"a second line", good + "\n" + good + "\n", 0600, MachineKeyError::kMalformed},
      {"empty", "", 0600, MachineKeyError::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / "key";
    WriteFile(file, c.text);
    // chmod sets the exact bits of the case; the umask does not apply to it as it would to file
    // creation.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    MachineKeyError error = MachineKeyError::kNone;
    const SecretBytes key = ReadMachineKey(CKString::FromUtf8(file.string()), &error);
    EXPECT_EQ(error, c.expected);
    // A refused file must also give an empty key, so that a caller who ignores the error still has
    // no key bytes.
    EXPECT_EQ(key.size(), c.expected == MachineKeyError::kNone ? kMachineKeyBytes : 0u);
  }
  MachineKeyError error = MachineKeyError::kNone;
  EXPECT_TRUE(ReadMachineKey(CKString::FromUtf8((dir / "missing").string()), &error).empty());
  EXPECT_EQ(error, MachineKeyError::kMissing);
  // A directory in place of the file is refused too; which error it gives is left open.
  EXPECT_TRUE(ReadMachineKey(CKString::FromUtf8(dir.path().string()), &error).empty());
  EXPECT_NE(error, MachineKeyError::kNone);
}

TEST(MachineKeyTest, PathComesFromTheEnvironment) {
  {
    ScopedEnv env("KVSPL_CLOUD_KEY", "/somewhere/key");
    EXPECT_EQ(MachineKeyPath().ToUtf8(), "/somewhere/key");
  }
  // A variable that is set but empty counts as unset, so both rounds expect the default path.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("KVSPL_CLOUD_KEY", unset);
    EXPECT_EQ(MachineKeyPath().ToUtf8(), "/etc/kalvera/cloud.key");
  }
}

}  // namespace
}  // namespace kvspl::test
