/*
 * Turns SNMP messages into BER bytes and back. Encoding nests writers and decoding nests readers
 * over the same layout: version, community, then a PDU with request id, error status, error index
 * and a list of name and value pairs. A value's tag decides which of its fields carries the
 * content, so EncodeValue and DecodeValue have to agree on that mapping. Decoding is all or
 * nothing: one malformed, surplus or unexpected element refuses the whole datagram, and callers
 * get no partial message.
 */
#include "kvcoms/snmp_message.h"

#include <limits>

namespace kvspl {

namespace {

// Takes the next element even when it turns out to be no integer, so a caller has to give up on
// false instead of trying another type.
bool ReadInteger(ber::Reader& reader, int64_t& value) {
  ber::Element element;
  return reader.Next(element) && element.tag == ber::kInteger &&
         ber::DecodeInteger(element.content, value);
}

std::string Bytes(std::span<const uint8_t> content) {
  // Copies by length, so zero bytes inside a community or value survive and the message does not
  // point into the datagram's buffer.
  return std::string(reinterpret_cast<const char*>(content.data()), content.size());
}

bool DecodeValue(const ber::Element& element, SnmpValue& value) {
  value.tag = element.tag;
  switch (element.tag) {
    case ber::kInteger:
      return ber::DecodeInteger(element.content, value.integer);
    case ber::kOctetString:
    case ber::kIpAddress:
    case ber::kOpaque:
      value.octets = Bytes(element.content);
      return true;
    case ber::kNull:
    case ber::kNoSuchObject:
    case ber::kNoSuchInstance:
    case ber::kEndOfMibView:
      // These types carry their whole meaning in the tag, so any content makes the value
      // malformed.
      return element.content.empty();
    case ber::kObjectId:
      return ber::DecodeOid(element.content, value.oid);
    case ber::kCounter32:
    case ber::kGauge32:
    case ber::kTimeTicks:
    case ber::kCounter64:
      return ber::DecodeUnsigned(element.content, value.unsignedValue);
    default:
      return false;  // no type SNMP has
  }
}

void EncodeValue(ber::Writer& out, const SnmpValue& value) {
  switch (value.tag) {
    case ber::kInteger:
      out.Integer(value.integer);
      break;
    case ber::kObjectId:
      out.ObjectId(value.oid);
      break;
    case ber::kCounter32:
    case ber::kGauge32:
    case ber::kTimeTicks:
    case ber::kCounter64:
      out.Unsigned(value.unsignedValue, value.tag);
      break;
    case ber::kNull:
    case ber::kNoSuchObject:
    case ber::kNoSuchInstance:
    case ber::kEndOfMibView:
      out.Octets({}, value.tag);
      break;
    default:
      // Octet strings, IP addresses and opaque values end here, each under its own tag. So does
      // any tag not listed above, which DecodeValue would refuse.
      out.Octets(value.octets, value.tag);
  }
}

}  // namespace

SnmpValue SnmpValue::Integer(int64_t number) {
  SnmpValue value;
  value.tag = ber::kInteger;
  value.integer = number;
  return value;
}

// Counters, gauges, time ticks and Counter64 share one field, so the caller's tag is what tells
// them apart on the wire and in Number.
SnmpValue SnmpValue::Unsigned(uint64_t number, uint8_t tag) {
  SnmpValue value;
  value.tag = tag;
  value.unsignedValue = number;
  return value;
}

SnmpValue SnmpValue::Octets(std::string bytes) {
  SnmpValue value;
  value.tag = ber::kOctetString;
  value.octets = std::move(bytes);
  return value;
}

std::optional<int64_t> SnmpValue::Number() const {
  switch (tag) {
    case ber::kInteger:
      return integer;
    case ber::kCounter32:
    case ber::kGauge32:
    case ber::kTimeTicks:
    case ber::kCounter64:
      // Only a Counter64 needs this range: a full 32-bit counter, 4294967295, fits easily, but
      // 2^63 would turn negative in the cast, so it gives nothing instead.
      if (unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<int64_t>(unsignedValue);
    default:
      return std::nullopt;
  }
}

bool SnmpValue::IsException() const {
  return tag == ber::kNoSuchObject || tag == ber::kNoSuchInstance || tag == ber::kEndOfMibView;
}

std::vector<uint8_t> EncodeRequest(SnmpVersion version, std::string_view community, SnmpPdu pdu,
                                   int32_t requestId, const std::vector<ber::Oid>& names) {
  SnmpMessage message;
  message.version = version;
  message.community = std::string(community);
  message.pdu = pdu;
  message.requestId = requestId;
  for (const ber::Oid& name : names) message.bindings.push_back({name, SnmpValue()});
  return EncodeMessage(message);
}

std::vector<uint8_t> EncodeMessage(const SnmpMessage& message) {
  ber::Writer out;
  // The nesting of the calls is the nesting on the wire, and DecodeMessage reads the fields in
  // this same order; a change to one needs the matching change in the other.
  out.Constructed(ber::kSequence, [&](ber::Writer& fields) {
    fields.Integer(static_cast<int64_t>(message.version));
    fields.Octets(message.community);
    fields.Constructed(static_cast<uint8_t>(message.pdu), [&](ber::Writer& pdu) {
      pdu.Integer(message.requestId);
      pdu.Integer(message.errorStatus);
      pdu.Integer(message.errorIndex);
      pdu.Constructed(ber::kSequence, [&](ber::Writer& list) {
        for (const SnmpBinding& binding : message.bindings) {
          list.Constructed(ber::kSequence, [&](ber::Writer& pair) {
            pair.ObjectId(binding.name);
            EncodeValue(pair, binding.value);
          });
        }
      });
    });
  });
  return out.bytes();
}

std::optional<SnmpMessage> DecodeResponse(std::span<const uint8_t> datagram) {
  std::optional<SnmpMessage> message = DecodeMessage(datagram);
  // A well-formed GET or GETNEXT decodes too, so a request that comes back as an echo is turned
  // away here.
  if (message && message->pdu != SnmpPdu::kResponse) return std::nullopt;
  return message;
}

std::optional<SnmpMessage> DecodeMessage(std::span<const uint8_t> datagram) {
  ber::Reader top(datagram);
  ber::Element whole;
  // The outer sequence must fill the datagram exactly; bytes after it refuse the message.
  if (!top.Next(whole) || whole.tag != ber::kSequence || !top.AtEnd()) return std::nullopt;

  SnmpMessage message;
  ber::Reader fields(whole.content);
  int64_t version = -1;
  ber::Element community;
  ber::Element pdu;
  // On the wire 0 means v1 and 1 means v2c. Checking here keeps the later cast to SnmpVersion
  // within the values it knows.
  if (!ReadInteger(fields, version) || (version != 0 && version != 1)) return std::nullopt;
  if (!fields.Next(community) || community.tag != ber::kOctetString) return std::nullopt;
  if (!fields.Next(pdu) || !fields.AtEnd()) return std::nullopt;
  // The tag is matched before it is cast, so message.pdu holds one of these three kinds; a trap,
  // for example, is refused.
  switch (pdu.tag) {
    case static_cast<uint8_t>(SnmpPdu::kGet):
    case static_cast<uint8_t>(SnmpPdu::kGetNext):
    case static_cast<uint8_t>(SnmpPdu::kResponse):
      message.pdu = static_cast<SnmpPdu>(pdu.tag);
      break;
    default:
      return std::nullopt;
  }
  message.version = static_cast<SnmpVersion>(version);
  message.community = Bytes(community.content);

  ber::Reader parts(pdu.content);
  int64_t requestId = 0;
  ber::Element list;
  // The && chain reads the fields in wire order and stops at the first failure. The id is compared
  // as 64 bits before narrowing: 2147483648 is refused instead of wrapping to a negative id that
  // might match another request.
  if (!ReadInteger(parts, requestId) || requestId < std::numeric_limits<int32_t>::min() ||
      requestId > std::numeric_limits<int32_t>::max() || !ReadInteger(parts, message.errorStatus) ||
      !ReadInteger(parts, message.errorIndex) || !parts.Next(list) || list.tag != ber::kSequence ||
      !parts.AtEnd()) {
    return std::nullopt;
  }
  message.requestId = static_cast<int32_t>(requestId);

  ber::Reader bindings(list.content);
  // An empty list skips the loop and gives a valid message without bindings.
  while (!bindings.AtEnd()) {
    ber::Element pair;
    // The limit is tested before the next pair is read, so exactly kMaxSnmpBindings pairs pass and
    // one more refuses the message, which bounds the memory a datagram can claim.
    if (message.bindings.size() == kMaxSnmpBindings || !bindings.Next(pair) ||
        pair.tag != ber::kSequence) {
      return std::nullopt;
    }
    ber::Reader items(pair.content);
    ber::Element name;
    ber::Element value;
    SnmpBinding binding;
    // A pair is exactly a name and a value. The order of the tests matters, since each Next moves
    // the reader on and the final AtEnd makes sense only after both.
    if (!items.Next(name) || name.tag != ber::kObjectId ||
        !ber::DecodeOid(name.content, binding.name) || !items.Next(value) ||
        !DecodeValue(value, binding.value) || !items.AtEnd()) {
      return std::nullopt;
    }
    message.bindings.push_back(std::move(binding));
  }
  return message;
}

}  // namespace kvspl
