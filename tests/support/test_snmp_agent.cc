/*
 * Answers SNMP requests over UDP on a loopback address from a table of values that the test can
 * change at any time. The constructor binds a socket, stores default states and starts Serve,
 * which passes each datagram to Answer and counts it afterwards. Setters, counters and Answer
 * share the table and the switches under mutex_; Answer builds its reply under the lock and sends
 * after releasing it. Before the right reply it can send deliberately bad ones, chosen by
 * SetNoise, to show whether a client discards them and keeps waiting. The destructor stops the
 * thread through a flag and a pipe.
 */
#include "support/test_snmp_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <random>
#include <stdexcept>

namespace kvspl::test {
namespace {

// `message` with its outer header (tag and length, 2 bytes) replaced by `head`. The room is made
// first: GCC 12 takes an insert that grows a small vector for a write past its end.
std::vector<uint8_t> WithHead(std::initializer_list<uint8_t> head,
                              const std::vector<uint8_t>& message) {
  // `message` must hold at least the 2 bytes that are cut off.
  std::vector<uint8_t> bytes;
  bytes.reserve(head.size() + message.size());
  bytes.insert(bytes.end(), head);
  bytes.insert(bytes.end(), message.begin() + 2, message.end());
  return bytes;
}

using ber::Oid;

// The first four are complete names, ending in their instance indexes. The last two are prefixes:
// AddSupply adds column and indexes to the entry, and indexes to the colorant value.
const Oid kHrDeviceStatus1 = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1};
const Oid kHrPrinterStatus1 = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1};
const Oid kHrPrinterDetectedErrorState1 = {1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1};
const Oid kPrtMarkerLifeCount11 = {1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1};
const Oid kPrtMarkerSuppliesEntry = {1, 3, 6, 1, 2, 1, 43, 11, 1, 1};
const Oid kPrtMarkerColorantValue = {1, 3, 6, 1, 2, 1, 43, 12, 1, 1, 4};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test SNMP agent: " + what + ": " + std::strerror(errno));
}

std::string RandomLoopbackAddress() {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(generator)) + "." + std::to_string(part(generator)) + "." +
         std::to_string(part(generator));
}

// A UDP socket bound to `address` and a free port (or `port`); -1 when the address is taken.
int BindUdp(const std::string& address, uint16_t port) {
  // Every failure of bind gives -1, not only a taken address; callers try again or leave the
  // datagram out.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    throw std::invalid_argument("test SNMP agent: not an IPv4 address: " + address);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes `base` by value, so the constants stay unchanged. With(kPrtMarkerSuppliesEntry, {6, 1, 2})
// names column 6 of supply 2.
Oid With(Oid base, std::initializer_list<uint32_t> arcs) {
  base.insert(base.end(), arcs);
  return base;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TestSnmpAgent::TestSnmpAgent(std::string address, std::string community)
    : community_(std::move(community)) {
  for (int attempt = 0; attempt < 50 && socket_ < 0; ++attempt) {
    address_ = address.empty() ? RandomLoopbackAddress() : address;
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    socket_ = BindUdp(address_, 0);
  }
  if (socket_ < 0) Fail("bind " + address_);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) Fail("getsockname");
  port_ = ntohs(bound.sin_port);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) Fail("pipe");
  wake_read_ = wake[0];
  wake_write_ = wake[1];

  // The defaults are in place before the thread starts, so even the first request finds them.
  SetDeviceStatus(2);
  SetPrinterStatus(kIdle);
  SetErrorState(std::string(2, '\0'));
  server_ = std::thread([this] { Serve(); });
}

TestSnmpAgent::~TestSnmpAgent() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set before the byte is written, so the woken thread finds the flag and returns.
    stopping_ = true;
  }
  const char byte = 0;
  (void)!write(wake_write_, &byte, 1);
  // Serve uses the socket and the pipe until it returns, so they are closed only after the join.
  server_.join();
  close(socket_);
  close(wake_read_);
  close(wake_write_);
}

void TestSnmpAgent::Set(const Oid& name, const SnmpValue& value) {
  const std::lock_guard<std::mutex> lock(mutex_);
  values_[name] = value;
}

void TestSnmpAgent::Remove(const Oid& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(name);
}

void TestSnmpAgent::SetDeviceStatus(int64_t status) {
  Set(kHrDeviceStatus1, SnmpValue::Integer(status));
}
void TestSnmpAgent::SetPrinterStatus(int64_t status) {
  Set(kHrPrinterStatus1, SnmpValue::Integer(status));
}
// `bits` is stored as raw octets; the default of two zero bytes means that no error bit is set.
void TestSnmpAgent::SetErrorState(const std::string& bits) {
  Set(kHrPrinterDetectedErrorState1, SnmpValue::Octets(bits));
}
void TestSnmpAgent::SetPageCount(uint32_t count) {
  Set(kPrtMarkerLifeCount11, SnmpValue::Unsigned(count, ber::kCounter32));
}

// Fills one row of the supplies table, one Set per column. Each Set locks on its own, so a request
// arriving in between can see part of the row.
void TestSnmpAgent::AddSupply(const Supply& supply) {
  uint32_t row = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The lock covers only the counter: Set takes the same mutex, which is not recursive, and
    // would deadlock inside this block.
    row = static_cast<uint32_t>(++supplies_);
  }
  // The column comes before the row in a name, so a walk goes through one column for all supplies
  // before the next column.
  const auto column = [&](uint32_t c) { return With(kPrtMarkerSuppliesEntry, {c, 1, row}); };
  Set(column(6), SnmpValue::Octets(supply.description));
  Set(column(4), SnmpValue::Integer(supply.supplyClass));
  Set(column(5), SnmpValue::Integer(supply.type));
  Set(column(8), SnmpValue::Integer(supply.maxCapacity));
  Set(column(9), SnmpValue::Integer(supply.level));
  // Links the supply to its colorant by index, with 0 for none. If row 2 has the colorant "cyan",
  // column 3 holds 2 and the colorant value with the indexes 1, 2 holds "cyan".
  Set(column(3), SnmpValue::Integer(supply.colorant.empty() ? 0 : row));
  if (!supply.colorant.empty()) {
    Set(With(kPrtMarkerColorantValue, {1, row}), SnmpValue::Octets(supply.colorant));
  }
}

void TestSnmpAgent::SetSilent(bool silent) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Stops every datagram, noise included, while SetAnswers(false) holds back only the right reply
  // and still sends the noise.
  silent_ = silent;
}
void TestSnmpAgent::SetNoise(std::vector<Noise> noise) {
  const std::lock_guard<std::mutex> lock(mutex_);
  noise_ = std::move(noise);
}
void TestSnmpAgent::SetAnswers(bool answers) {
  const std::lock_guard<std::mutex> lock(mutex_);
  answers_ = answers;
}
void TestSnmpAgent::SetWrongTypes(bool wrong) {
  const std::lock_guard<std::mutex> lock(mutex_);
  wrong_types_ = wrong;
}

// Counts every datagram received, including those that got no reply because they could not be
// decoded, named another community or met a silent agent.
int TestSnmpAgent::Requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestSnmpAgent::WaitForRequests(int count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_ >= count; });
}

void TestSnmpAgent::Serve() {
  // Larger than any UDP payload, so recvfrom cuts nothing off.
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd entries[2] = {{socket_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    // After an interrupted poll revents is still 0 from the initialisation, so the round falls
    // through to the next poll.
    if (poll(entries, 2, -1) < 0 && errno != EINTR) return;
    {
      // Checked before the socket, so the agent stops even when requests are waiting. The pipe is
      // never drained, as its only byte means the end.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if ((entries[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // poll can report a datagram that the kernel then drops; without MSG_DONTWAIT the thread would
    // block here and miss the stop signal.
    const ssize_t n = recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    // Counted once answered: a test that waits for a request may change the values after it,
    // and that answer has told the old ones.
    Answer(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), &from, from_length);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
    }
    changed_.notify_all();
  }
}

void TestSnmpAgent::Answer(const std::vector<uint8_t>& request, const void* from,
                           unsigned from_length) {
  const std::optional<SnmpMessage> asked = DecodeMessage(request);
  // Datagrams that are not requests get no reply at all, not even noise.
  if (!asked || asked->pdu == SnmpPdu::kResponse) return;

  SnmpMessage reply;
  std::vector<Noise> noise;
  bool answers = true;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (silent_ || asked->community != community_) return;
    // Noise and switches are copied with the values, so one request sees one consistent state even
    // if the test changes them while the replies go out.
    noise = noise_;
    answers = answers_;
    reply.version = asked->version;
    reply.community = asked->community;
    reply.pdu = SnmpPdu::kResponse;
    reply.requestId = asked->requestId;
    const bool v1 = asked->version == SnmpVersion::kV1;
    for (size_t i = 0; i < asked->bindings.size(); ++i) {
      const Oid& name = asked->bindings[i].name;
      SnmpBinding binding{name, SnmpValue()};
      if (asked->pdu == SnmpPdu::kGet) {
        const auto found = values_.find(name);
        if (found != values_.end()) {
          binding.value = found->second;
        } else if (v1) {
          reply.errorStatus = kSnmpNoSuchName;
          // SNMP counts bindings from 1: a missing name at i = 2 is reported as index 3.
          reply.errorIndex = static_cast<int64_t>(i + 1);
        } else {
          // Later versions mark the single binding instead, and the other bindings still carry
          // their values.
          binding.value.tag = ber::kNoSuchObject;
        }
      } else {
        // Any request other than a GET is answered with the next value: upper_bound finds the
        // first stored name after the one asked for, so a client walks the table by sending back
        // each name it received.
        const auto next = values_.upper_bound(name);
        if (next != values_.end()) {
          binding = {next->first, next->second};
        } else if (v1) {
          reply.errorStatus = kSnmpNoSuchName;
          reply.errorIndex = static_cast<int64_t>(i + 1);
        } else {
          binding.value.tag = ber::kEndOfMibView;
        }
      }
      // Exception markers carry no value whose type could be wrong, so they stay.
      if (wrong_types_ && !binding.value.IsException()) {
        // A number where the MIB has a text, an identifier where it has a number.
        if (binding.value.IsOctets()) {
          binding.value = SnmpValue::Integer(7);
        } else {
          binding.value = SnmpValue();
          binding.value.tag = ber::kObjectId;
          binding.value.oid = {1, 3, 6};
        }
      }
      reply.bindings.push_back(std::move(binding));
    }
    if (reply.errorStatus != kSnmpNoError) {
      // v1 answers an error with the request's bindings.
      reply.bindings = asked->bindings;
    }
  }

  const auto* to = static_cast<const sockaddr*>(from);
  const auto send_from = [&](int fd, const std::vector<uint8_t>& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, to, from_length);
  };
  const std::vector<uint8_t> right = EncodeMessage(reply);
  // Changes a copy and encodes it anew, so the datagram is well-formed and wrong only in the
  // changed field.
  const auto altered = [&](auto change) {
    SnmpMessage copy = reply;
    change(copy);
    return EncodeMessage(copy);
  };
  // Noise goes out before the right reply, so a client that gives up at the first bad datagram
  // never gets to the good one.
  for (const Noise kind : noise) {
    std::vector<uint8_t> bytes;
    switch (kind) {
      case Noise::kTruncated:
        // The header still announces the full length: of a 40-byte reply 20 bytes are sent.
        bytes.assign(right.begin(), right.begin() + right.size() / 2);
        break;
      case Noise::kLengthPastEnd:
        // 0x84 says that four length bytes follow; they claim 2147483647 bytes of content, far
        // more than the datagram holds.
        bytes = WithHead({0x30, 0x84, 0x7f, 0xff, 0xff, 0xff}, right);
        break;
      case Noise::kIndefiniteLength:
        // 0x80 opens a BER indefinite length, closed by the two zero bytes added below; SNMP
        // permits only definite lengths.
        bytes = WithHead({0x30, 0x80}, right);
        bytes.insert(bytes.end(), {0, 0});
        break;
      case Noise::kNotBer:
        bytes = Bytes("HTTP/1.1 400 Bad Request\r\n\r\n");
        break;
      case Noise::kTrailingBytes:
        bytes = right;
        // The reply itself is complete and correct; the four bytes lie beyond its announced
        // length.
        bytes.insert(bytes.end(), {0x04, 0x00, 0x05, 0x00});
        break;
      case Noise::kWrongRequestId:
        // XOR with a nonzero constant always gives a different id: 1 becomes 0x5a5b.
        bytes = altered([](SnmpMessage& m) { m.requestId ^= 0x5a5a; });
        break;
      case Noise::kWrongCommunity:
        // Only wrong as long as the agent's own community is not "private".
        bytes = altered([](SnmpMessage& m) { m.community = "private"; });
        break;
      case Noise::kWrongVersion:
        bytes = altered([](SnmpMessage& m) {
          m.version = m.version == SnmpVersion::kV1 ? SnmpVersion::kV2c : SnmpVersion::kV1;
        });
        break;
      case Noise::kWrongNames:
        bytes = altered([](SnmpMessage& m) {
          // An extra arc makes each name differ from the one it had in the right reply.
          for (SnmpBinding& binding : m.bindings) binding.name.push_back(99);
        });
        break;
      case Noise::kErrorStatus:
        bytes = altered([](SnmpMessage& m) {
          m.errorStatus = 5;
          m.errorIndex = 1;
        });
        break;
      case Noise::kFromOtherPort: {
        // The right reply from the right address, but from a port the client did not ask. It has
        // been sent already, so `continue` skips the common send below.
        const int other = BindUdp(address_, 0);
        if (other >= 0) {
          send_from(other, right);
          close(other);
        }
        continue;
      }
      case Noise::kFromOtherAddress: {
        int other = -1;
        for (int attempt = 0; attempt < 20 && other < 0; ++attempt) {
          const std::string elsewhere = RandomLoopbackAddress();
          // The agent's own address is ruled out, as it would only repeat the other-port case. If
          // no address can be bound in 20 attempts, this noise is left out.
          if (elsewhere != address_) other = BindUdp(elsewhere, 0);
        }
        if (other >= 0) {
          send_from(other, right);
          close(other);
        }
        continue;
      }
      case Noise::kFlood: {
        const std::vector<uint8_t> junk = Bytes(std::string(100, '\xff'));
        // Fills the client's receive queue with junk ahead of the right reply.
        for (int i = 0; i < kFloodDatagrams; ++i) send_from(socket_, junk);
        continue;
      }
    }
    send_from(socket_, bytes);
  }
  if (answers) send_from(socket_, right);
}

}  // namespace kvspl::test
