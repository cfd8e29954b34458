/*
 * Seals a user's token and its fields under a machine key and opens them again. The round trip
 * shows that the fields survive and stay unreadable in the sealed bytes; the damage test then
 * shows that one flipped bit, a missing or extra byte or another key makes opening fail. Input
 * that must not be sealed is tried next. Last, stored trailers from two systems are opened with a
 * fixed key, which a round trip on a single system cannot cover.
 */
#include "kvcoms/token_seal.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kvcoms/machine_key.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Equal fills give equal keys in separate objects, so Key(7) opens what another Key(7) sealed and
// Key(8) does not.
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

// Without `fields` the result goes to a local that is dropped, for tests that only ask whether the
// trailer opens.
bool Unseal(const SecretBytes& key, const std::vector<uint8_t>& sealed,
            UserTokenFields* fields = nullptr) {
  UserTokenFields ignored;
  return UnsealUserToken(key, sealed.data(), sealed.size(), fields ? fields : &ignored);
}

TEST(TokenSealTest, RoundTripKeepsEveryField) {
  // An empty secondary URL is valid: it must seal and come back empty.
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
    // Both sample URLs contain this host, so the URLs must be encrypted too, not just
    // authenticated.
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
  // The undamaged trailer opens, so each refusal below comes from what that line changed.
  ASSERT_TRUE(Unseal(Key(7), sealed));

  EXPECT_FALSE(Unseal(Key(8), sealed));
  EXPECT_FALSE(Unseal(SecretBytes(), sealed));
  EXPECT_FALSE(Unseal(Key(7), {}));
  // No trailer and nowhere to put the fields: the call must return false without writing through
  // the null pointer.
  EXPECT_FALSE(UnsealUserToken(Key(7), nullptr, 0, nullptr));
  // Flips the lowest and then the highest bit of every byte in turn, so no part of the trailer may
  // go unchecked, whatever it holds.
  for (size_t at = 0; at < sealed.size(); ++at) {
    for (const uint8_t bit : {0x01, 0x80}) {
      std::vector<uint8_t> flipped = sealed;
      flipped[at] ^= bit;
      EXPECT_FALSE(Unseal(Key(7), flipped)) << "byte " << at;
    }
  }
  // Every shorter length from 0 up, so the parser must check sizes before it reads a part.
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
  // One byte over the limit for a field. The key has its right size here, so the length is what
  // must be refused.
  fields.primary_url.assign(kMaxTokenFieldBytes + 1, 'h');
  EXPECT_FALSE(SealUserToken(Key(1), fields, &sealed));

  for (const char* token : {"", "two words", "line\nbreak", "tab\t", "caf\xc3\xa9"}) {
    EXPECT_FALSE(IsWellFormedTokenData(token)) << token;
  }
  // Besides letters and digits, these are the signs that bearer token syntax permits.
  EXPECT_TRUE(IsWellFormedTokenData("abc.DEF-123_~+/="));
}

// Trailers sealed by `kvspl seal-token` on Linux (OpenSSL) and by `kvspl.exe seal-token` under
// Wine (BCrypt) with the same key: each opens on the system this test runs on, so a ticket made on
// one system is delivered by an agent on the other.
TEST(TokenSealTest, TrailersSealedOnEitherSystemOpen) {
  SecretBytes key(kMachineKeyBytes);
  // The bytes run 0x00, 0x11, 0x22 up to 0xff and start again at index 16. The stored trailers
  // were sealed with this key, so a change here makes both unreadable.
  for (size_t i = 0; i < kMachineKeyBytes; ++i)
    key.data()[i] = static_cast<uint8_t>(0x11 * (i % 16));
  for (const char* name : {"sealed-on-linux.bin", "sealed-on-windows.bin"}) {
    // Sealing draws a fresh nonce, so a new trailer can't be compared with the stored bytes; the
    // test opens them and compares fields. The values expected below are fixed by these files and
    // change only together with them.
    const std::string sealed = ReadFile(FixturePath(std::string("trailers/") + name));
    UserTokenFields fields;
    ASSERT_TRUE(UnsealUserToken(key, reinterpret_cast<const uint8_t*>(sealed.data()), sealed.size(),
                                &fields))
        << name;
    EXPECT_EQ(fields.primary_url, "https://print.example.com/api") << name;
    EXPECT_EQ(fields.secondary_url, "http://127.0.0.1:8080") << name;
    EXPECT_EQ(fields.creation_time, "2026-12-17T05:00:00Z") << name;
    EXPECT_EQ(fields.expiration_time, "2027-01-17T05:00:00Z") << name;
    EXPECT_EQ(fields.token.view(), "fixture-token-0123456789") << name;
  }
}

}  // namespace
}  // namespace kvspl::test
