/*
 * Reads and writes tag, length and content as SNMP messages carry them. Reader cuts a byte run
 * into elements whose content stays a view of the caller's bytes, so those bytes must outlive each
 * Element; the Decode functions then turn such content into a number or an identifier. Writer goes
 * the other way: its public methods build content and append it through one private Element call,
 * nesting through a second Writer. Encoded numbers take the shortest form, while the decoders also
 * accept longer ones.
 */
#include "kvcoms/ber.h"

#include <algorithm>

namespace kvspl::ber {

namespace {

// Long lengths of up to four bytes: more than any datagram holds.
constexpr size_t kMaxLengthBytes = 4;

// Lengths up to 127 take one byte. Longer ones take a byte of 0x80 plus the digit count, then the
// digits from the top: 300 (0x012C) becomes 82 01 2C.
void AppendLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t digits[sizeof(size_t)];
  size_t count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<uint8_t>(rest);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

// Base 128, highest group first, with the top bit set on each byte but the last: 311 is 2 * 128 +
// 55, written 82 37. Five groups of seven bits hold any 32-bit arc, and the do loop gives arc 0
// its one byte.
void AppendArc(std::vector<uint8_t>& out, uint32_t arc) {
  uint8_t groups[5];
  size_t count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(arc & 0x7f);
    arc >>= 7;
  } while (arc != 0);
  while (count > 1) out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

}  // namespace

// On failure the element is left untouched and the reader stays broken, so a loop over Next ends
// at the first malformed element instead of resuming inside it.
bool Reader::Next(Element& element) {
  if (broken_ || rest_.size() < 2) {
    broken_ = true;
    return false;
  }
  const uint8_t tag = rest_[0];
  // The high tag number form (low five bits all set) is never used by SNMP.
  if ((tag & 0x1f) == 0x1f) {
    broken_ = true;
    return false;
  }
  size_t at = 1;
  size_t length = rest_[at++];
  if (length & 0x80) {
    const size_t digits = length & 0x7f;
    // 0x80 is the indefinite form, which SNMP forbids.
    if (digits == 0 || digits > kMaxLengthBytes || rest_.size() - at < digits) {
      broken_ = true;
      return false;
    }
    length = 0;
    for (size_t i = 0; i < digits; ++i) length = (length << 8) | rest_[at++];
  }
  // Compared by subtraction because at never exceeds the size here, whereas at + length could wrap
  // where size_t has 32 bits.
  if (length > rest_.size() - at) {
    broken_ = true;
    return false;
  }
  element.tag = tag;
  element.content = rest_.subspan(at, length);
  rest_ = rest_.subspan(at + length);
  return true;
}

bool DecodeInteger(std::span<const uint8_t> content, int64_t& value) {
  if (content.empty() || content.size() > 8) return false;
  // Starting from all ones carries the sign into the bytes that are not sent: FF decodes to -1, 00
  // FF to 255.
  uint64_t bits = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (const uint8_t byte : content) bits = (bits << 8) | byte;
  value = static_cast<int64_t>(bits);
  return true;
}

bool DecodeUnsigned(std::span<const uint8_t> content, uint64_t& value) {
  // A 64-bit value with its top bit set needs a leading zero byte, which makes nine; that zero is
  // dropped before the size check.
  if (content.size() == 9 && content[0] == 0) content = content.subspan(1);
  if (content.empty() || content.size() > 8) return false;
  value = 0;
  for (const uint8_t byte : content) value = (value << 8) | byte;
  return true;
}

bool DecodeOid(std::span<const uint8_t> content, Oid& oid) {
  oid.clear();
  if (content.empty()) return false;
  uint64_t arc = 0;
  bool inArc = false;
  for (const uint8_t byte : content) {
    arc = (arc << 7) | (byte & 0x7f);
    inArc = (byte & 0x80) != 0;
    // Checked on every byte, continued ones included, so the accumulator never passes 39 bits and
    // cannot wrap back into range.
    if (arc > UINT32_MAX) return false;
    if (inArc) continue;
    if (oid.empty()) {
      // The first byte group holds the first two arcs: 40 * first + second.
      const uint32_t first = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      // A group of 43 gives 1 and 3. From 80 up the first arc is 2 and the second has no limit of
      // 40: 85 gives 2 and 5.
      oid.push_back(first);
      oid.push_back(static_cast<uint32_t>(arc - 40 * first));
    } else {
      oid.push_back(static_cast<uint32_t>(arc));
    }
    if (oid.size() > kMaxOidArcs) return false;
    arc = 0;
  }
  // Content that ends inside an arc is refused; the identifier may then hold the arcs read so far.
  return !inArc;
}

void Writer::Element(uint8_t tag, std::span<const uint8_t> content) {
  bytes_.push_back(tag);
  AppendLength(bytes_, content.size());
  bytes_.insert(bytes_.end(), content.begin(), content.end());
}

void Writer::Integer(int64_t value, uint8_t tag) {
  uint8_t digits[8];
  auto bits = static_cast<uint64_t>(value);
  for (size_t i = 0; i < 8; ++i) digits[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
  // The shortest two's complement form: drop leading bytes that only repeat the sign.
  size_t first = 0;
  // 128 keeps its zero byte (00 80), since 80 alone would read as -128. Stopping at index 7 leaves
  // one byte for 0 and -1.
  while (first < 7 && ((digits[first] == 0x00 && (digits[first + 1] & 0x80) == 0) ||
                       (digits[first] == 0xff && (digits[first + 1] & 0x80) != 0))) {
    ++first;
  }
  Element(tag, std::span<const uint8_t>(digits + first, 8 - first));
}

void Writer::Unsigned(uint64_t value, uint8_t tag) {
  uint8_t digits[9];
  digits[0] = 0;
  for (size_t i = 0; i < 8; ++i) digits[i + 1] = static_cast<uint8_t>(value >> (8 * (7 - i)));
  // The shortest form that still reads as not negative.
  size_t first = 0;
  while (first < 8 && digits[first] == 0 && (digits[first + 1] & 0x80) == 0) ++first;
  Element(tag, std::span<const uint8_t>(digits + first, 9 - first));
}

void Writer::Octets(std::string_view bytes, uint8_t tag) {
  Element(tag,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void Writer::Null() { Element(kNull, {}); }

void Writer::ObjectId(const Oid& oid) {
  std::vector<uint8_t> content;
  if (oid.size() >= 2) {
    AppendArc(content, oid[0] * 40 + oid[1]);
    for (size_t i = 2; i < oid.size(); ++i) AppendArc(content, oid[i]);
  }
  Element(kObjectId, content);
}

void Writer::Constructed(uint8_t tag, const std::function<void(Writer&)>& body) {
  // The length goes before the content, so the body is written to a Writer of its own and measured
  // first.
  Writer inner;
  body(inner);
  Element(tag, inner.bytes_);
}

bool OidStartsWith(const Oid& oid, const Oid& prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

std::string OidText(const Oid& oid) {
  std::string text;
  for (const uint32_t arc : oid) {
    if (!text.empty()) text += '.';
    text += std::to_string(arc);
  }
  return text;
}

}  // namespace kvspl::ber
