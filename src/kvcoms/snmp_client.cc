/*
 * Sends one SNMP question over a connected UDP socket and waits for a datagram that matches it.
 * Ask encodes and sends each try, then passes whatever decodes to Answers, which compares it with
 * the question. Running out of tries, a refused port, a failed send or too many dropped datagrams
 * sets silent_, which is not cleared again, so later questions return at once.
 */
#include "kvcoms/snmp_client.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "platform/deadline.h"
#include "platform/ip_address.h"

namespace kvspl {

namespace {

// Room for the largest datagram there is.
constexpr size_t kDatagramRoom = 65536;

// Request ids: a random start per process, then counting, kept positive as most agents expect.
int32_t NextRequestId() {
  static std::atomic<uint32_t> next{[] {
    std::random_device seed;
    // The start lies below 2^30 and ids wrap at 2^31, so at least a billion requests go out before
    // the count returns to 0.
    return seed() & 0x3fffffffu;
  }()};
  return static_cast<int32_t>(next.fetch_add(1) & 0x7fffffffu);
}

}  // namespace

bool OidAfter(const ber::Oid& a, const ber::Oid& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

SnmpClient::SnmpClient(SnmpTarget target) : target_(std::move(target)) {
  CIPAddress address(target_.host, false);
  address.SetPortW(target_.port);
  silent_ =
      !address.HasAddress() || !socket_.Connect(address.GetSockAddr(), address.GetSizeOfSockAddr());
}

std::chrono::milliseconds SnmpClient::QuestionBound() const {
  // With the defaults this is 1000 ms times 2, so 2 seconds; negative retries count as none.
  return target_.timeout * (1 + std::max(0, target_.retries));
}

bool SnmpClient::Answers(const SnmpMessage& message, SnmpPdu pdu,
                         const std::vector<ber::Oid>& names,
                         const std::vector<int32_t>& ids) const {
  // The binding count is checked here because the loops below index message.bindings by the
  // positions in names.
  if (message.version != target_.version || message.community != target_.community ||
      std::find(ids.begin(), ids.end(), message.requestId) == ids.end() ||
      message.bindings.size() != names.size()) {
    return false;
  }
  // noSuchName tells which name the printer lacks; its bindings are the request's. Other
  // errors (genErr, tooBig) tell nothing a reading could use: the wait goes on.
  if (message.errorStatus == kSnmpNoSuchName) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (message.bindings[i].name != names[i]) return false;
    }
    return true;
  }
  if (message.errorStatus != kSnmpNoError) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    const ber::Oid& got = message.bindings[i].name;
    const bool fits = pdu == SnmpPdu::kGet ? got == names[i] : OidAfter(got, names[i]);
    // v2c's endOfMibView comes back with the name asked.
    const bool endOfView = pdu == SnmpPdu::kGetNext && got == names[i] &&
                           message.bindings[i].value.tag == ber::kEndOfMibView;
    if (!fits && !endOfView) return false;
  }
  return true;
}

std::optional<SnmpMessage> SnmpClient::Ask(SnmpPdu pdu, const std::vector<ber::Oid>& names) {
  if (silent_ || names.empty() || names.size() > kMaxSnmpBindings) return std::nullopt;
  if (buffer_.empty()) buffer_.resize(kDatagramRoom);
  std::vector<int32_t> ids;
  int ignored = 0;
  for (int attempt = 0; attempt <= std::max(0, target_.retries); ++attempt) {
    // Each try has its own id and the earlier ones stay valid, so a slow answer to the first try
    // is still taken during the second.
    ids.push_back(NextRequestId());
    const std::vector<uint8_t> request =
        EncodeRequest(target_.version, target_.community, pdu, ids.back(), names);
    if (!socket_.Send(request.data(), request.size())) break;
    const Deadline deadline = Deadline::In(target_.timeout);
    for (;;) {
      if (deadline.Passed() || !socket_.WaitReadable(deadline.Remaining())) break;
      const int size = socket_.Receive(buffer_.data(), static_cast<int>(buffer_.size()));
      // Nothing was there to read after all; this is not counted as a dropped datagram, and the
      // deadline is tested again.
      if (size == UdpSocket::kWouldBlock) continue;
      if (size == UdpSocket::kRefused) {
        silent_ = true;
        return std::nullopt;
      }
      if (size >= 0 && static_cast<size_t>(size) <= buffer_.size()) {
        std::optional<SnmpMessage> message =
            DecodeResponse(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(size)));
        if (message && Answers(*message, pdu, names, ids)) return message;
      }
      // Other receive errors and oversized results count here too. The member totals the client's
      // life, the local one this question across all its tries.
      ++ignored_;
      if (++ignored >= kMostIgnoredDatagrams) {
        silent_ = true;
        return std::nullopt;
      }
    }
  }
  silent_ = true;
  return std::nullopt;
}

}  // namespace kvspl
