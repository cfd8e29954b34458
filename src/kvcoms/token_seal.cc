/*
 * Packs a user token's five fields into one run of length-prefixed texts and encrypts it under the
 * machine key; opening reverses this and checks each size before using it. The header stays
 * readable but is authenticated with the ciphertext, so both directions must hand the cipher the
 * same five bytes. Each builds its result aside and stores it through the caller's pointer only
 * once every check has passed.
 */
#include "kvcoms/token_seal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/authenticated_cipher.h"

namespace kvspl {
namespace {

constexpr char kMagic[4] = {'K', 'V', 'T', 'K'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = sizeof kMagic + 1;
constexpr size_t kNonceBytes = kGcmNonceBytes;
constexpr size_t kTagBytes = kGcmTagBytes;
constexpr size_t kFieldCount = 5;

void PutU32(uint8_t* out, uint32_t value) {
  // Lowest byte first: 300 is 0x12C and becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
  // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as a signed
  // int, would not fit.
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

std::string CurrentTimeIso8601() {
  // Drops the fraction of a second first, so the day and the time of day come from the same
  // instant.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

bool IsWellFormedTokenData(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    // Bytes from 0x80 up fail whether char is signed or not: they are negative in one case and
    // above 0x7E in the other.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool SealUserToken(const SecretBytes& key, const UserTokenFields& fields,
                   std::vector<uint8_t>* sealed) {
  if (key.size() != kMachineKeyBytes) return false;
  const std::string_view parts[kFieldCount] = {fields.primary_url, fields.secondary_url,
                                               fields.creation_time, fields.expiration_time,
                                               fields.token.view()};
  // Field lengths of 20, 0, 20, 20 and 100 make 160 + 5 * 4 = 180 bytes of plain text, and a
  // trailer of 5 + 12 + 180 + 16 = 213.
  size_t plain_size = 0;
  for (const auto part : parts) {
    if (part.size() > kMaxTokenFieldBytes) return false;
    plain_size += 4 + part.size();
  }
  SecretBytes plain(plain_size);
  uint8_t* at = plain.data();
  for (const auto part : parts) {
    PutU32(at, static_cast<uint32_t>(part.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!part.empty()) std::memcpy(at + 4, part.data(), part.size());
    at += 4 + part.size();
  }

  std::vector<uint8_t> out(kHeaderBytes + kNonceBytes + plain_size + kTagBytes);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[sizeof kMagic] = kVersion;
  uint8_t* nonce = out.data() + kHeaderBytes;
  uint8_t* cipher = nonce + kNonceBytes;
  if (!FillRandomBytes(nonce, kNonceBytes) ||
      !SealAes256Gcm(key.data(), nonce, out.data(), kHeaderBytes, plain.data(), plain_size, cipher,
                     cipher + plain_size)) {
    return false;
  }
  *sealed = std::move(out);
  return true;
}

bool UnsealUserToken(const SecretBytes& key, const uint8_t* sealed, size_t size,
                     UserTokenFields* fields) {
  if (key.size() != kMachineKeyBytes || sealed == nullptr) return false;
  // The smallest trailer has five empty fields: 5 + 12 + 20 + 16 = 53 bytes. This test also keeps
  // the subtraction for cipher_size from wrapping.
  if (size < kHeaderBytes + kNonceBytes + 4 * kFieldCount + kTagBytes) return false;
  if (std::memcmp(sealed, kMagic, sizeof kMagic) != 0 || sealed[sizeof kMagic] != kVersion) {
    return false;
  }
  const uint8_t* nonce = sealed + kHeaderBytes;
  const uint8_t* cipher = nonce + kNonceBytes;
  const size_t cipher_size = size - kHeaderBytes - kNonceBytes - kTagBytes;
  if (cipher_size > kFieldCount * (4 + kMaxTokenFieldBytes)) return false;
  // GCM checks the tag only at the end, so nothing of the plain text is used before then.
  SecretBytes plain(cipher_size);
  if (!OpenAes256Gcm(key.data(), nonce, sealed, kHeaderBytes, cipher, cipher_size,
                     cipher + cipher_size, plain.data())) {
    return false;
  }

  std::string_view parts[kFieldCount];
  size_t at = 0;
  for (auto& part : parts) {
    // Never more than cipher_size, at can be subtracted without wrapping; the part_size test below
    // relies on this too.
    if (cipher_size - at < 4) return false;
    const uint32_t part_size = GetU32(plain.data() + at);
    at += 4;
    if (part_size > kMaxTokenFieldBytes || cipher_size - at < part_size) return false;
    part = std::string_view(reinterpret_cast<const char*>(plain.data()) + at, part_size);
    at += part_size;
  }
  if (at != cipher_size || parts[0].empty() || !IsWellFormedTokenData(parts[4])) return false;

  // The parts are views into plain, so they are copied out before it is destroyed on return.
  fields->primary_url.assign(parts[0]);
  fields->secondary_url.assign(parts[1]);
  fields->creation_time.assign(parts[2]);
  fields->expiration_time.assign(parts[3]);
  fields->token = SecretBytes(parts[4].data(), parts[4].size());
  return true;
}

}  // namespace kvspl
