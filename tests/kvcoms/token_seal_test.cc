#include "kvcoms/token_seal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "kvcoms/machine_key.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

SecretBytes Key(uint8_t fill) {
  SecretBytes key(kMachineKeyBytes);
  std::memset(key.data(), fill, key.size());
  return key;
}

UserTokenFields SampleFields() {
  UserTokenFields fields;
  fields.primary_url = "https://print.example.com/api";
  fields.secondary_url = "https://backup.example.com/api";
  fields.creation_time = "2021-03-04T08:04:09Z";
  fields.expiration_time = "2021-04-04T08:04:09Z";
  const std::string token = "eyJhbGciOi.secret-token_value~123";
  fields.token = SecretBytes(token.data(), token.size());
  return fields;
}

bool Unseal(const SecretBytes& key, const std::vector<uint8_t>& sealed,
            UserTokenFields* fields = nullptr) {
  UserTokenFields ignored;
  return UnsealUserToken(key, sealed.data(), sealed.size(), fields ? fields : &ignored);
}

TEST(TokenSealTest, RoundTripKeepsEveryField) {
  for (const bool with_secondary : {true, false}) {
    UserTokenFields fields = SampleFields();
    if (!with_secondary) fields.secondary_url.clear();
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(SealUserToken(Key(7), fields, &sealed));
    UserTokenFields opened;
    ASSERT_TRUE(Unseal(Key(7), sealed, &opened));
    EXPECT_EQ(opened.primary_url, fields.primary_url);
    EXPECT_EQ(opened.secondary_url, fields.secondary_url);
    EXPECT_EQ(opened.creation_time, fields.creation_time);
    EXPECT_EQ(opened.expiration_time, fields.expiration_time);
    EXPECT_EQ(opened.token.view(), fields.token.view());
    // The token is not readable in the trailer.
    const std::string bytes(sealed.begin(), sealed.end());
    EXPECT_EQ(bytes.find("secret-token"), std::string::npos);
    EXPECT_EQ(bytes.find("example.com"), std::string::npos);
  }
  // A fresh nonce every time: the same fields never seal to the same bytes.
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(SealUserToken(Key(7), SampleFields(), &a));
  ASSERT_TRUE(SealUserToken(Key(7), SampleFields(), &b));
  EXPECT_NE(a, b);
}

TEST(TokenSealTest, AnyDamageOrAnotherKeyIsRefused) {
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(SealUserToken(Key(7), SampleFields(), &sealed));
  ASSERT_TRUE(Unseal(Key(7), sealed));

  EXPECT_FALSE(Unseal(Key(8), sealed));
  EXPECT_FALSE(Unseal(SecretBytes(), sealed));
  EXPECT_FALSE(Unseal(Key(7), {}));
  EXPECT_FALSE(UnsealUserToken(Key(7), nullptr, 0, nullptr));
  for (size_t at = 0; at < sealed.size(); ++at) {
    for (const uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> flipped = sealed;
      flipped[at] ^= bit;
      EXPECT_FALSE(Unseal(Key(7), flipped)) << "byte " << at;
    }
  }
  for (size_t size = 0; size < sealed.size(); ++size) {
    const std::vector<uint8_t> cut(sealed.begin(), sealed.begin() + size);
    EXPECT_FALSE(Unseal(Key(7), cut)) << "cut to " << size;
  }
  std::vector<uint8_t> longer = sealed;
  longer.push_back(0);
  EXPECT_FALSE(Unseal(Key(7), longer));
}

TEST(TokenSealTest, FieldsThatCannotBeSealed) {
  UserTokenFields fields = SampleFields();
  std::vector<uint8_t> sealed;
  EXPECT_FALSE(SealUserToken(SecretBytes(16), fields, &sealed));  // AES-128 sized key
  fields.primary_url.assign(kMaxTokenFieldBytes + 1, 'h');
  EXPECT_FALSE(SealUserToken(Key(1), fields, &sealed));

  for (const char* token : {"", "two words", "line\nbreak", "tab\t", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsWellFormedTokenData(token)) << token;
  }
  EXPECT_TRUE(IsWellFormedTokenData("abc.DEF-123_~+/="));
}

TEST(MachineKeyTest, CreatedKeyIsPrivateAndReadsBack) {
  TempDir dir;
  const CKString path = CKString::FromUtf8((dir / "cloud.key").string());
  ASSERT_TRUE(CreateMachineKey(path));
  EXPECT_FALSE(CreateMachineKey(path));  // never replaced
  struct stat st {};
  ASSERT_EQ(stat((dir / "cloud.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(dir / "cloud.key");
  EXPECT_EQ(text.size(), 65u);

  MachineKeyError error = MachineKeyError::kMissing;
  const SecretBytes key = ReadMachineKey(path, &error);
  EXPECT_EQ(error, MachineKeyError::kNone);
  ASSERT_EQ(key.size(), kMachineKeyBytes);
  EXPECT_EQ(static_cast<int>(key.data()[0]), std::stoi(text.substr(0, 2), nullptr, 16));

  // Two keys differ.
  ASSERT_TRUE(CreateMachineKey(CKString::FromUtf8((dir / "other.key").string())));
  EXPECT_NE(ReadFile(dir / "other.key"), text);
}

TEST(MachineKeyTest, KeyFilesThatAreRefused) {
  TempDir dir;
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
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    MachineKeyError error = MachineKeyError::kNone;
    const SecretBytes key = ReadMachineKey(CKString::FromUtf8(file.string()), &error);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(key.size(), c.expected == MachineKeyError::kNone ? kMachineKeyBytes : 0u);
  }
  MachineKeyError error = MachineKeyError::kNone;
  EXPECT_TRUE(ReadMachineKey(CKString::FromUtf8((dir / "missing").string()), &error).empty());
  EXPECT_EQ(error, MachineKeyError::kMissing);
  EXPECT_TRUE(ReadMachineKey(CKString::FromUtf8(dir.path().string()), &error).empty());
  EXPECT_NE(error, MachineKeyError::kNone);
}

TEST(MachineKeyTest, PathComesFromTheEnvironment) {
  {
    ScopedEnv env("KVSPL_CLOUD_KEY", "/somewhere/key");
    EXPECT_EQ(MachineKeyPath().ToUtf8(), "/somewhere/key");
  }
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("KVSPL_CLOUD_KEY", unset);
    EXPECT_EQ(MachineKeyPath().ToUtf8(), "/etc/kalvera/cloud.key");
  }
}

}  // namespace
}  // namespace kvspl::test
