// BER: the few parts of ASN.1's Basic Encoding Rules that SNMP messages are made of.
//
// An encoding is a run of elements, each a tag, a length and that many bytes of content; a
// constructed element (a sequence, an SNMP PDU) holds a run of elements as its content. Only
// the forms SNMP uses are read: one-byte tags, and definite lengths of up to four bytes. Every
// byte read is untrusted (an answer from the network): a length past the end of its bytes, an
// indefinite length, a longer tag or a value too large for its type is refused, never read
// past, and nothing here allocates more than the bytes given could fill.
//
//   ber::Reader message(datagram);
//   ber::Element sequence;
//   if (message.Next(sequence) && sequence.tag == ber::kSequence) {
//     ber::Reader fields(sequence.content);
//     ...
//   }
//
// Writer makes the elements of a request: primitives and constructed elements around what a
// callback writes.

#ifndef KVSPL_KVCOMS_BER_H_
#define KVSPL_KVCOMS_BER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvspl::ber {

// Universal tags.
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectId = 0x06;
inline constexpr uint8_t kSequence = 0x30;
// SNMP's application types (RFC 2578).
inline constexpr uint8_t kIpAddress = 0x40;
inline constexpr uint8_t kCounter32 = 0x41;
inline constexpr uint8_t kGauge32 = 0x42;
inline constexpr uint8_t kTimeTicks = 0x43;
inline constexpr uint8_t kOpaque = 0x44;
inline constexpr uint8_t kCounter64 = 0x46;
// SNMPv2's answers in place of a value (RFC 3416).
inline constexpr uint8_t kNoSuchObject = 0x80;
inline constexpr uint8_t kNoSuchInstance = 0x81;
inline constexpr uint8_t kEndOfMibView = 0x82;

// An object identifier: its arcs, 1.3.6.1... (at least two).
using Oid = std::vector<uint32_t>;
// The most arcs an identifier may have (RFC 2578).
inline constexpr size_t kMaxOidArcs = 128;

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool AtEnd() const { return rest_.empty(); }
  // The next element. False when the bytes left hold no whole element; the reader then stays
  // where it is and answers false from then on.
  bool Next(Element& element);

 private:
  std::span<const uint8_t> rest_;
  bool broken_ = false;
};

// The content of an INTEGER: two's complement, 1 to 8 bytes.
bool DecodeInteger(std::span<const uint8_t> content, int64_t& value);
// The content of a counter, gauge or time: an unsigned value of up to 64 bits, with or without
// the leading zero byte a value with its top bit set should carry (printers leave it out).
bool DecodeUnsigned(std::span<const uint8_t> content, uint64_t& value);
// The content of an OBJECT IDENTIFIER: arcs of up to 32 bits, at most kMaxOidArcs.
bool DecodeOid(std::span<const uint8_t> content, Oid& oid);

class Writer {
 public:
  void Integer(int64_t value, uint8_t tag = kInteger);
  // A counter, gauge or time: the unsigned value as an INTEGER's content.
  void Unsigned(uint64_t value, uint8_t tag);
  void Octets(std::string_view bytes, uint8_t tag = kOctetString);
  void Null();
  // `oid` must have at least two arcs, the first 0 to 2 and, below 2, the second below 40.
  void ObjectId(const Oid& oid);
  // One element of `tag` whose content is what `body` writes.
  void Constructed(uint8_t tag, const std::function<void(Writer&)>& body);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Element(uint8_t tag, std::span<const uint8_t> content);

  std::vector<uint8_t> bytes_;
};

// Whether `oid` starts with `prefix` (and is at least as long).
bool OidStartsWith(const Oid& oid, const Oid& prefix);
// "1.3.6.1.2.1.25.3.5.1.1.1".
std::string OidText(const Oid& oid);

}  // namespace kvspl::ber

#endif  // KVSPL_KVCOMS_BER_H_
