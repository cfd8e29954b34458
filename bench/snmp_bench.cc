// The processor time of one reading of a printer over SNMP, on the reading thread: the status and
// counter (one GET, what the agent asks at every poll), and the same with a supplies table of four
// rows walked with GETNEXT (what the CUPS backend asks at a job's start and end); and the decoding
// of one answer alone. The printer is an SNMP responder on a loopback port in this process, on a
// thread of its own whose time is not counted. See docs/performance.md.
//
//   scripts/build release snmp_bench && build/release/bench/snmp_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "kvcoms/printer_mib.h"
#include "kvcoms/snmp_client.h"
#include "kvcoms/snmp_message.h"

namespace {

using kvspl::SnmpMessage;
using kvspl::SnmpValue;
using kvspl::ber::Oid;

// A printer's SNMP agent: answers GET and GETNEXT from a table, v1.
class Responder {
 public:
  Responder() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    Set({1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1}, SnmpValue::Integer(2));
    Set({1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, SnmpValue::Integer(3));
    Set({1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1}, SnmpValue::Octets(std::string(2, '\0')));
    Set({1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1},
        SnmpValue::Unsigned(123456, kvspl::ber::kCounter32));
    const char* const colors[] = {"black", "cyan", "magenta", "yellow"};
    for (uint32_t row = 1; row <= 4; ++row) {
      const auto cell = [row](uint32_t column) {
        return Oid{1, 3, 6, 1, 2, 1, 43, 11, 1, 1, column, 1, row};
      };
      Set(cell(3), SnmpValue::Integer(row));
      Set(cell(4), SnmpValue::Integer(3));
      Set(cell(5), SnmpValue::Integer(3));
      Set(cell(6), SnmpValue::Octets(std::string(colors[row - 1]) + " toner cartridge"));
      Set(cell(8), SnmpValue::Integer(10000));
      Set(cell(9), SnmpValue::Integer(2500 * row));
      Set({1, 3, 6, 1, 2, 1, 43, 12, 1, 1, 4, 1, row}, SnmpValue::Octets(colors[row - 1]));
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Set(const Oid& name, const SnmpValue& value) { values_[name] = value; }

  void Serve() {
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      std::optional<SnmpMessage> asked =
          kvspl::DecodeMessage(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      if (!asked) continue;
      SnmpMessage reply = *asked;
      reply.pdu = kvspl::SnmpPdu::kResponse;
      for (size_t i = 0; i < reply.bindings.size(); ++i) {
        const auto found = asked->pdu == kvspl::SnmpPdu::kGet
                               ? values_.find(asked->bindings[i].name)
                               : values_.upper_bound(asked->bindings[i].name);
        if (found == values_.end()) {
          reply.bindings = asked->bindings;
          reply.errorStatus = kvspl::kSnmpNoSuchName;
          reply.errorIndex = static_cast<int64_t>(i + 1);
          break;
        }
        reply.bindings[i] = {found->first, found->second};
      }
      const std::vector<uint8_t> bytes = kvspl::EncodeMessage(reply);
      sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::map<Oid, SnmpValue> values_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Reading(benchmark::State& state, bool withSupplies) {
  Responder responder;
  kvspl::SnmpTarget target;
  target.host = u"127.0.0.1";
  target.port = responder.port();
  size_t supplies = 0;
  for (auto _ : state) {
    // A client per reading, as the agent makes one: the name is resolved and a socket opened.
    kvspl::SnmpClient client(target);
    const auto snapshot = kvspl::ReadPrinterSnapshot(client, 1, withSupplies);
    if (!snapshot) state.SkipWithError("no answer");
    supplies = snapshot ? snapshot->supplies.size() : 0;
  }
  state.counters["supplies"] = static_cast<double>(supplies);
}

void BM_StatusAndCounter(benchmark::State& state) { Reading(state, false); }
void BM_StatusCounterAndSupplies(benchmark::State& state) { Reading(state, true); }

void BM_DecodeAnswer(benchmark::State& state) {
  SnmpMessage answer;
  answer.community = "public";
  answer.requestId = 12345;
  answer.bindings = {{{1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1}, SnmpValue::Integer(2)},
                     {{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 1, 1}, SnmpValue::Integer(3)},
                     {{1, 3, 6, 1, 2, 1, 25, 3, 5, 1, 2, 1}, SnmpValue::Octets("\x40\x00")},
                     {{1, 3, 6, 1, 2, 1, 43, 10, 2, 1, 4, 1, 1},
                      SnmpValue::Unsigned(123456, kvspl::ber::kCounter32)}};
  const std::vector<uint8_t> bytes = kvspl::EncodeMessage(answer);
  for (auto _ : state) benchmark::DoNotOptimize(kvspl::DecodeResponse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_StatusAndCounter);
BENCHMARK(BM_StatusCounterAndSupplies);
BENCHMARK(BM_DecodeAnswer);

}  // namespace

BENCHMARK_MAIN();
