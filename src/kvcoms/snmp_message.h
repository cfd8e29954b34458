// SnmpMessage: the SNMP messages of versions 1 and 2c that a status query sends and receives
// (RFC 1157, RFC 3416), in BER.
//
//   message  = SEQUENCE { version INTEGER (0: v1, 1: v2c), community OCTET STRING, pdu }
//   pdu      = [tag] { request-id INTEGER, error-status INTEGER, error-index INTEGER,
//                      SEQUENCE OF SEQUENCE { name OBJECT IDENTIFIER, value } }
//
// EncodeRequest makes a GetRequest or GetNextRequest whose values are all NULL. DecodeResponse
// reads a datagram that claims to be a Response: everything about it is untrusted, and anything
// that is not a whole, well-formed Response (trailing bytes, another PDU, a value of a type SNMP
// does not have, more bindings than a request ever asks for) gives nothing. Whether it answers
// the request that was sent (version, community, request id, the names) is the client's to
// judge (snmp_client.h).

#ifndef KVSPL_KVCOMS_SNMP_MESSAGE_H_
#define KVSPL_KVCOMS_SNMP_MESSAGE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvcoms/ber.h"

namespace kvspl {

enum class SnmpVersion { kV1 = 0, kV2c = 1 };

enum class SnmpPdu : uint8_t { kGet = 0xa0, kGetNext = 0xa1, kResponse = 0xa2 };

// The error-status values a status query acts on.
inline constexpr int64_t kSnmpNoError = 0;
inline constexpr int64_t kSnmpNoSuchName = 2;  // v1: a name of the request has no value

// The most bindings a request of ours holds, and so the most an answer may hold.
inline constexpr size_t kMaxSnmpBindings = 32;

// A binding's value, by its BER tag (ber.h): a number for INTEGER, the unsigned value for the
// counters, gauges and times, the bytes for OCTET STRING, IpAddress and Opaque, the identifier
// for OBJECT IDENTIFIER; NULL and SNMPv2's exceptions carry nothing.
struct SnmpValue {
  uint8_t tag = ber::kNull;
  int64_t integer = 0;
  uint64_t unsignedValue = 0;
  std::string octets;
  ber::Oid oid;

  static SnmpValue Integer(int64_t value);
  static SnmpValue Unsigned(uint64_t value, uint8_t tag);
  static SnmpValue Octets(std::string bytes);

  // The number an INTEGER or an unsigned type holds (an unsigned one above INT64_MAX is none).
  std::optional<int64_t> Number() const;
  bool IsOctets() const { return tag == ber::kOctetString; }
  // SNMPv2's noSuchObject, noSuchInstance or endOfMibView in place of a value.
  bool IsException() const;
};

struct SnmpBinding {
  ber::Oid name;
  SnmpValue value;
};

struct SnmpMessage {
  SnmpVersion version = SnmpVersion::kV1;
  std::string community;
  SnmpPdu pdu = SnmpPdu::kResponse;
  int32_t requestId = 0;
  int64_t errorStatus = 0;
  int64_t errorIndex = 0;  // 1-based index of the binding the error is about
  std::vector<SnmpBinding> bindings;
};

// A GetRequest or GetNextRequest for `names`.
std::vector<uint8_t> EncodeRequest(SnmpVersion version, std::string_view community, SnmpPdu pdu,
                                   int32_t requestId, const std::vector<ber::Oid>& names);

// Encodes any message, values included; the test agent and the fuzzer's seeds answer with it.
std::vector<uint8_t> EncodeMessage(const SnmpMessage& message);

// The Response in `datagram`, or nothing when it is not one (see above).
std::optional<SnmpMessage> DecodeResponse(std::span<const uint8_t> datagram);
// The same for a GetRequest, GetNextRequest or Response, as the test agent reads requests.
std::optional<SnmpMessage> DecodeMessage(std::span<const uint8_t> datagram);

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_SNMP_MESSAGE_H_
