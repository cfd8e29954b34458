// AES-256-GCM against fixed answers. The same file runs on every system, so a token sealed on one
// opens on the other only if both give these bytes. The first vector is the published AES-256
// GCM test case with a 96-bit nonce and associated data (McGrew and Viega, test case 16, also in
// NIST's GCM validation set); the second, with empty input, is test case 13; the third, with
// lengths that are no multiple of the block size, was computed with OpenSSL.

#include "platform/authenticated_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvspl {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> Counting(size_t size, uint8_t first, uint8_t step) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + step * i);
  return bytes;
}

struct Vector {
  const char* name;
  std::vector<uint8_t> key, nonce, associated, plain, cipher, tag;
};

std::vector<Vector> KnownAnswers() {
  const std::string sealed = "kvspl sealed token";
  return {
      {"PublishedCase16", Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Hex("cafebabefacedbaddecaf888"), Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
           "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"),
       Hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
           "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"),
       Hex("76fc6ece0f4e1768cddf8853bb2d551b")},
      {"PublishedCase13EmptyInput",
       std::vector<uint8_t>(32, 0),
       std::vector<uint8_t>(12, 0),
       {},
       {},
       {},
       Hex("530f8afbc74536b9a963b4f1c4cb738b")},
      {"OpenSslOddLengths", Counting(32, 0x00, 1), Counting(12, 0xa0, 1),
       std::vector<uint8_t>(sealed.begin(), sealed.end()), Counting(77, 3, 7),
       Hex("e5126d355aed2f8b5927ce835024a5b203d6d8981d21dfc837bc9f46b865a0dd"
           "319cb60750245e2944be2df83e44c6b5144127200da667facacc92fe03de300c"
           "777654b7ef4309140fe0f60898"),
       Hex("cf8a414248242364b233aa396548beca")},
  };
}

TEST(AuthenticatedCipherTest, SealsAndOpensTheKnownAnswers) {
  for (const Vector& v : KnownAnswers()) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(v.plain.size(), v.cipher.size());
    std::vector<uint8_t> cipher(v.plain.size() + 1, 0xee), tag(kGcmTagBytes);
    ASSERT_TRUE(SealAes256Gcm(v.key.data(), v.nonce.data(), v.associated.data(),
                              v.associated.size(), v.plain.data(), v.plain.size(), cipher.data(),
                              tag.data()));
    EXPECT_EQ(cipher.back(), 0xee) << "wrote past the cipher text";
    cipher.pop_back();
    EXPECT_EQ(cipher, v.cipher);
    EXPECT_EQ(tag, v.tag);

    std::vector<uint8_t> plain(v.plain.size());
    ASSERT_TRUE(OpenAes256Gcm(v.key.data(), v.nonce.data(), v.associated.data(),
                              v.associated.size(), v.cipher.data(), v.cipher.size(), v.tag.data(),
                              plain.data()));
    EXPECT_EQ(plain, v.plain);
  }
}

TEST(AuthenticatedCipherTest, RefusesAnyChangedByte) {
  const Vector v = KnownAnswers()[0];
  enum class Part { kKey, kNonce, kAssociated, kCipher, kTag };
  for (Part part : {Part::kKey, Part::kNonce, Part::kAssociated, Part::kCipher, Part::kTag}) {
    for (size_t at : {size_t{0}, size_t{11}}) {
      SCOPED_TRACE(testing::Message() << "part " << static_cast<int>(part) << " byte " << at);
      Vector changed = v;
      std::vector<uint8_t>* bytes = part == Part::kKey          ? &changed.key
                                    : part == Part::kNonce      ? &changed.nonce
                                    : part == Part::kAssociated ? &changed.associated
                                    : part == Part::kCipher     ? &changed.cipher
                                                                : &changed.tag;
      (*bytes)[at] ^= 0x01;
      std::vector<uint8_t> plain(changed.cipher.size());
      EXPECT_FALSE(OpenAes256Gcm(changed.key.data(), changed.nonce.data(),
                                 changed.associated.data(), changed.associated.size(),
                                 changed.cipher.data(), changed.cipher.size(), changed.tag.data(),
                                 plain.data()));
    }
  }
  // Associated data cut short is a change too.
  std::vector<uint8_t> plain(v.cipher.size());
  EXPECT_FALSE(OpenAes256Gcm(v.key.data(), v.nonce.data(), v.associated.data(),
                             v.associated.size() - 1, v.cipher.data(), v.cipher.size(),
                             v.tag.data(), plain.data()));
}

TEST(AuthenticatedCipherTest, RandomBytesDifferEachTime) {
  // Two draws of 32 bytes agree by chance with probability 2^-256; all-zero output would mean the
  // buffer was never written.
  std::vector<uint8_t> first(32, 0), second(32, 0);
  ASSERT_TRUE(FillRandomBytes(first.data(), first.size()));
  ASSERT_TRUE(FillRandomBytes(second.data(), second.size()));
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<uint8_t>(32, 0));
  EXPECT_TRUE(FillRandomBytes(first.data(), 0));
}

}  // namespace
}  // namespace kvspl
