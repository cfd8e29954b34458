// SnmpClient: asks one SNMP agent, a network printer, one question at a time, each bounded.
//
//   SnmpClient client({.host = u"192.0.2.10"});
//   if (auto answer = client.Ask(SnmpPdu::kGet, {kHrPrinterStatus})) { ... answer->bindings ... }
//
// A question is one request datagram, sent again after each time-out up to `retries` more times;
// an answer to any of these tries counts. Every datagram that comes back is untrusted and is
// dropped, without ending the wait, unless it is a well-formed Response (snmp_message.h) of the
// question's version and community, with one of the request ids the question was sent with, and
// as many bindings as the question asked for: for a GET the names asked, in order; for a
// GETNEXT, each a name after the one asked (so a walk always moves on). Datagrams from another
// address or port never arrive (platform/udp_socket.h). The wait ends at its bound however many
// datagrams come; after kMostIgnoredDatagrams dropped ones it ends early, so a flood costs little
// processor time. An answer with noSuchName is returned as it is (the caller asks again without
// that name); one with another error status (genErr, tooBig) is dropped like any other.
//
// Once a question has gone unanswered, or the printer answered "port unreachable", the client
// is Silent and every later question fails at once: a printer that did not answer one question
// would make each of the next wait just as long. A name is resolved once, when the client is
// made; only its first address is asked.

#ifndef KVSPL_KVCOMS_SNMP_CLIENT_H_
#define KVSPL_KVCOMS_SNMP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ckstring.h"
#include "kvcoms/snmp_message.h"
#include "platform/udp_socket.h"

namespace kvspl {

inline constexpr uint16_t kSnmpAgentPort = 161;

struct SnmpTarget {
  CKString host;  // an address literal or a host name
  uint16_t port = kSnmpAgentPort;
  std::string community = "public";
  SnmpVersion version = SnmpVersion::kV1;
  std::chrono::milliseconds timeout{1000};  // for each try
  int retries = 1;                          // tries after the first
};

class SnmpClient {
 public:
  // Resolves the host and opens the socket; nothing is sent yet. A host that does not resolve
  // makes a client that is Silent from the start.
  explicit SnmpClient(SnmpTarget target);

  // The answer to a GET or GETNEXT of `names` (at most kMaxSnmpBindings), or nothing when none
  // came within the bound or the client is Silent.
  std::optional<SnmpMessage> Ask(SnmpPdu pdu, const std::vector<ber::Oid>& names);

  bool Silent() const { return silent_; }
  // Datagrams dropped so far, for tests and benchmarks.
  uint64_t IgnoredDatagrams() const { return ignored_; }

  // How long one question may take at most: every try's time-out.
  std::chrono::milliseconds QuestionBound() const;

  // The most datagrams one question drops before it gives up waiting.
  static constexpr int kMostIgnoredDatagrams = 256;

 private:
  // Whether `message` answers the question `names` sent with one of `ids`.
  bool Answers(const SnmpMessage& message, SnmpPdu pdu, const std::vector<ber::Oid>& names,
               const std::vector<int32_t>& ids) const;

  SnmpTarget target_;
  UdpSocket socket_;
  bool silent_ = false;
  uint64_t ignored_ = 0;
  std::vector<uint8_t> buffer_;
};

// Whether identifier `a` comes after `b` in the order GETNEXT walks (arc by arc).
bool OidAfter(const ber::Oid& a, const ber::Oid& b);

}  // namespace kvspl

#endif  // KVSPL_KVCOMS_SNMP_CLIENT_H_
