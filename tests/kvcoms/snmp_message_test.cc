// The BER codec and the SNMP messages made of it: what a printer's answer may hold, and what
// makes one no answer at all.

#include "kvcoms/snmp_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvcoms/ber.h"

namespace kvspl::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::optional<SnmpMessage> Decode(const Bytes& bytes) { return DecodeResponse(bytes); }

// Builds the one good message that the tests below encode, alter and compare. The pdu field stays
// at its default, which DecodeResponse takes as a response.
SnmpMessage SampleResponse() {
  SnmpMessage message;
  message.version = SnmpVersion::kV2c;
  message.community = "public";
  message.requestId = 0x12345678;
  message.bindings.push_back({{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, SnmpValue::Integer(3)});
  // A single byte with its top bit set, which is no valid text by itself: octets have to come back
  // byte for byte.
  message.bindings.push_back({{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1}, SnmpValue::Octets("\x80")});
  // The largest Counter32, 2^32 - 1. Its top bit is set, so a decoder that took it for a signed
  // 32-bit number would give -1.
  message.bindings.push_back({{1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1},
                              SnmpValue::Unsigned(4294967295u, ber::kCounter32)});
  return message;
}

TEST(BerTest, ElementsThatDoNotFitTheirBytesAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Most cases declare more than they hold: 0x05 promises five bytes where two follow, 0x82
  // promises two length bytes where one follows, and 0x84 gives a length of 2147483647 with three
  // bytes left. The five-byte length is different: it spells 1 and its one byte of content is
  // there, so the width of the length alone must refuse it. In 0x1f the low five bits are all set,
  // which means that the tag number goes on in the next bytes.
  const Case cases[] = {
      {"empty", {}},
      {"a tag alone", {0x02}},
      {"content past the end", {0x04, 0x05, 'a', 'b'}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"a long length past the end", {0x04, 0x82, 0x01}},
      {"a length of five bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 'a'}},
      {"a length far past the end", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x02, 0x01, 0x00}},
      {"a high tag number", {0x1f, 0x81, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    ber::Reader reader(c.bytes);
    ber::Element element;
    EXPECT_FALSE(reader.Next(element)) << c.what;
    EXPECT_FALSE(reader.Next(element)) << c.what << ": a broken reader stays broken";
  }
  // A long length that is exactly right reads.
  Bytes long_form = {0x04, 0x81, 0x03, 'a', 'b', 'c'};
  // 0x81 says that one length byte follows, and that byte says 3. The short form would have been
  // enough for 3, so the reader must also take lengths longer than they need to be.
  ber::Reader reader(long_form);
  ber::Element element;
  ASSERT_TRUE(reader.Next(element));
  EXPECT_EQ(element.content.size(), 3u);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(BerTest, NumbersAndIdentifiersDecodeWithinTheirBounds) {
  int64_t integer = 0;
  uint64_t unsigned_value = 0;
  ber::Oid oid;
  const Bytes minus_one = {0xff};
  EXPECT_TRUE(ber::DecodeInteger(minus_one, integer));
  EXPECT_EQ(integer, -1);
  // 0x01 and eight zero bytes make 2^64, which does not fit in an int64_t.
  const Bytes nine_bytes = {0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ber::DecodeInteger(nine_bytes, integer));
  EXPECT_FALSE(ber::DecodeInteger({}, integer));
  // A counter with its top bit set, with and without the leading zero printers forget.
  const Bytes with_zero = {0x00, 0xff, 0xff, 0xff, 0xff};
  // Read as a signed integer these four bytes would be -1; DecodeUnsigned must not extend the
  // sign.
  const Bytes without_zero = {0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(ber::DecodeUnsigned(with_zero, unsigned_value));
  EXPECT_EQ(unsigned_value, 4294967295u);
  EXPECT_TRUE(ber::DecodeUnsigned(without_zero, unsigned_value));
  EXPECT_EQ(unsigned_value, 4294967295u);

  // The first byte packs two arcs as 40 * 1 + 3 = 43 = 0x2b, so ten bytes give eleven arcs. The
  // later 0x2b is a plain arc 43.
  const Bytes printer_mib = {0x2b, 0x06, 0x01, 0x02, 0x01, 0x2b, 0x0a, 0x02, 0x01, 0x04};
  ASSERT_TRUE(ber::DecodeOid(printer_mib, oid));
  EXPECT_EQ(ber::OidText(oid), "1.3.6.1.2.1.43.10.2.1.4");
  // Each byte gives seven bits and its top bit says that more follow: 0x0f, then four times 0x7f,
  // is 15 * 2^28 + (2^28 - 1) = 2^32 - 1.
  const Bytes largest_arc = {0x2b, 0x8f, 0xff, 0xff, 0xff, 0x7f};
  ASSERT_TRUE(ber::DecodeOid(largest_arc, oid));
  EXPECT_EQ(oid.back(), 4294967295u);
  // One more than the arc above: 0x10 * 2^28 = 2^32, which must be refused and not wrap to 0.
  const Bytes arc_too_large = {0x2b, 0x90, 0x80, 0x80, 0x80, 0x00};
  EXPECT_FALSE(ber::DecodeOid(arc_too_large, oid));
  // 0x86 has its continuation bit set, but no byte follows.
  const Bytes unfinished_arc = {0x2b, 0x86};
  EXPECT_FALSE(ber::DecodeOid(unfinished_arc, oid));
  // Every byte is a complete arc and the first one gives two, so this makes 201 arcs: only their
  // count is wrong.
  EXPECT_FALSE(ber::DecodeOid(Bytes(200, 0x01), oid)) << "more arcs than an identifier has";
}

TEST(SnmpMessageTest, ARequestAndAResponseReadBackAsWritten) {
  const std::vector<ber::Oid> names = {{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}};
  const Bytes request = EncodeRequest(SnmpVersion::kV1, "public", SnmpPdu::kGetNext, 77, names);
  const std::optional<SnmpMessage> asked = DecodeMessage(request);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->pdu, SnmpPdu::kGetNext);
  EXPECT_EQ(asked->requestId, 77);
  ASSERT_EQ(asked->bindings.size(), 1u);
  EXPECT_EQ(asked->bindings[0].name, names[0]);
  // A request only names what it asks for, so EncodeRequest pairs each name with a NULL value.
  EXPECT_EQ(asked->bindings[0].value.tag, ber::kNull);
  // DecodeMessage reads requests as well; DecodeResponse must also check the kind of PDU, or a
  // request would pass for an answer.
  EXPECT_FALSE(DecodeResponse(request)) << "a request is no response";

  const SnmpMessage sent = SampleResponse();
  const std::optional<SnmpMessage> got = Decode(EncodeMessage(sent));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->version, SnmpVersion::kV2c);
  EXPECT_EQ(got->community, "public");
  EXPECT_EQ(got->requestId, 0x12345678);
  ASSERT_EQ(got->bindings.size(), 3u);
  EXPECT_EQ(got->bindings[0].value.Number(), 3);
  EXPECT_EQ(got->bindings[1].value.octets, "\x80");
  EXPECT_EQ(got->bindings[2].value.Number(), 4294967295);
}

TEST(SnmpMessageTest, WhatIsNotOneWholeResponseIsNone) {
  const Bytes right = EncodeMessage(SampleResponse());
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases = {
      {"cut short", Bytes(right.begin(), right.end() - 1)},
      {"trailing bytes",
       [&] {
         Bytes bytes = right;
         bytes.push_back(0);
         return bytes;
       }()},
  };
  // Each case starts from a fresh sample and changes one thing, so a refusal can be put down to
  // that change.
  const auto changed = [](auto change) {
    SnmpMessage message = SampleResponse();
    change(message);
    return EncodeMessage(message);
  };
  cases.push_back({"version 3", changed([](SnmpMessage& m) { m.version = SnmpVersion(3); })});
  cases.push_back({"a trap", changed([](SnmpMessage& m) { m.pdu = SnmpPdu(0xa4); })});
  // The content is still the integer 3; only the tag is unknown, one above Counter64 at 0x46.
  cases.push_back(
      {"a type SNMP lacks", changed([](SnmpMessage& m) { m.bindings[0].value.tag = 0x47; })});
  // The added bindings are copies of a good one, so only their number, one over the limit, can be
  // the reason for the refusal.
  cases.push_back({"more bindings than asked for ever", changed([](SnmpMessage& m) {
                     m.bindings.resize(kMaxSnmpBindings + 1, m.bindings[0]);
                   })});
  // Written element by element to give a NULL one byte of content. The rest is a proper version 1
  // response (0xa2): request id 1, error status 0, error index 0 and a list with one binding.
  cases.push_back({"a NULL with content", [&] {
                     ber::Writer out;
                     out.Constructed(ber::kSequence, [](ber::Writer& w) {
                       w.Integer(0);
                       w.Octets("public");
                       w.Constructed(0xa2, [](ber::Writer& pdu) {
                         pdu.Integer(1);
                         pdu.Integer(0);
                         pdu.Integer(0);
                         pdu.Constructed(ber::kSequence, [](ber::Writer& list) {
                           list.Constructed(ber::kSequence, [](ber::Writer& pair) {
                             pair.ObjectId({1, 3, 6});
                             pair.Octets("x", ber::kNull);
                           });
                         });
                       });
                     });
                     return out.bytes();
                   }()});
  for (const Case& c : cases) EXPECT_FALSE(Decode(c.bytes)) << c.what;
  // The unchanged message must decode, or the refusals above would prove nothing.
  EXPECT_TRUE(Decode(right));
}

}  // namespace
}  // namespace kvspl::test
