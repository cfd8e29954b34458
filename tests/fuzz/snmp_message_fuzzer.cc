// The SNMP answer decoder and the BER under it: whatever a network sends, it reads within the
// datagram, and what it accepts is a message its own encoder writes back to the same message.
// A printer's condition bits of any length read as a bit set.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kvcoms/ber.h"
#include "kvcoms/printer_conditions.h"
#include "kvcoms/snmp_message.h"

namespace {

bool SameValue(const kvspl::SnmpValue& a, const kvspl::SnmpValue& b) {
  return a.tag == b.tag && a.integer == b.integer && a.unsignedValue == b.unsignedValue &&
         a.octets == b.octets && a.oid == b.oid;
}

bool SameMessage(const kvspl::SnmpMessage& a, const kvspl::SnmpMessage& b) {
  if (a.version != b.version || a.community != b.community || a.pdu != b.pdu ||
      a.requestId != b.requestId || a.errorStatus != b.errorStatus ||
      a.errorIndex != b.errorIndex || a.bindings.size() != b.bindings.size()) {
    return false;
  }
  for (size_t i = 0; i < a.bindings.size(); ++i) {
    if (a.bindings[i].name != b.bindings[i].name ||
        !SameValue(a.bindings[i].value, b.bindings[i].value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  // The reader never hands out content past the bytes it was given.
  kvspl::ber::Reader reader(bytes);
  kvspl::ber::Element element;
  while (reader.Next(element)) {
    if (element.content.data() < data ||
        element.content.data() + element.content.size() > data + size) {
      std::abort();
    }
  }

  const std::optional<kvspl::SnmpMessage> message = kvspl::DecodeMessage(bytes);
  if (!message) return 0;
  if (message->bindings.size() > kvspl::kMaxSnmpBindings) std::abort();
  for (const kvspl::SnmpBinding& binding : message->bindings) {
    if (binding.name.size() < 2 || binding.name.size() > kvspl::ber::kMaxOidArcs) std::abort();
    if (binding.value.IsOctets()) {
      const kvspl::PrinterConditions conditions =
          kvspl::ConditionsFromErrorState(binding.value.octets);
      if ((conditions & ~kvspl::kAllPrinterConditions) != 0) std::abort();
      if (kvspl::ParseConditionKeywords(kvspl::ConditionKeywords(conditions)) != conditions) {
        std::abort();
      }
    }
  }
  const std::vector<uint8_t> again = kvspl::EncodeMessage(*message);
  const std::optional<kvspl::SnmpMessage> reread = kvspl::DecodeMessage(again);
  if (!reread || !SameMessage(*message, *reread)) std::abort();
  return 0;
}
