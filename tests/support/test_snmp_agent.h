// TestSnmpAgent: an SNMP agent (v1 and v2c) on loopback, standing in for a network printer's, with
// the values a test sets and the misbehaviour it asks for.
//
//   TestPrinter printer;
//   TestSnmpAgent snmp(printer.destination());       // same address, a free UDP port
//   snmp.SetPrinterStatus(kIdle);
//   snmp.SetPageCount(1000);
//   registry.SetDword("SnmpPort", snmp.port(), "Printers\\Office");
//   ... the job runs; the printer has printed ...
//   snmp.SetPageCount(1003);
//
// It answers GET and GETNEXT from a table of values kept in identifier order, as a real agent
// does: a GET of a name it lacks gets noSuchName (v1) or noSuchObject (v2c), a GETNEXT past its
// last name noSuchName or endOfMibView. A request with another community gets no answer. The
// printer's values (device index 1) have setters of their own; Set puts any value anywhere.
//
// Misbehaviour: kSilent reads every request and answers none (a printer without SNMP behind a
// firewall that drops it). Noise is what a hostile or broken agent sends before its answer, or
// instead of it (SetAnswers(false)), each kind once per request: see Noise. kFlood sends
// kFloodDatagrams datagrams of junk.

#ifndef KVSPL_TESTS_SUPPORT_TEST_SNMP_AGENT_H_
#define KVSPL_TESTS_SUPPORT_TEST_SNMP_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvcoms/snmp_message.h"

namespace kvspl::test {

class TestSnmpAgent {
 public:
  enum class Noise {
    kTruncated,         // the answer cut in the middle
    kLengthPastEnd,     // an outer length larger than the datagram
    kIndefiniteLength,  // BER's indefinite form, which SNMP forbids
    kNotBer,            // bytes that are no BER at all
    kTrailingBytes,     // a whole answer with junk after it
    kWrongRequestId,
    kWrongCommunity,
    kWrongVersion,
    kWrongNames,        // the right id, other names
    kErrorStatus,       // genErr
    kFromOtherPort,     // the right answer from another port of the same address
    kFromOtherAddress,  // the right answer from another loopback address
    kFlood,             // kFloodDatagrams datagrams of junk
  };
  static constexpr int kFloodDatagrams = 2000;

  // Listens on `address` (default: a free one of 127.0.0.0/8) and a free UDP port, with the
  // community "public".
  explicit TestSnmpAgent(std::string address = "", std::string community = "public");
  ~TestSnmpAgent();
  TestSnmpAgent(const TestSnmpAgent&) = delete;
  TestSnmpAgent& operator=(const TestSnmpAgent&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // hrPrinterStatus values.
  static constexpr int64_t kIdle = 3;
  static constexpr int64_t kPrinting = 4;

  // The printer's values: hrDeviceStatus (2 running at start), hrPrinterStatus (kIdle),
  // hrPrinterDetectedErrorState (the bytes, "\0\0" at start), prtMarkerLifeCount (absent at
  // start), and one row of the supplies table with its colorant.
  void SetDeviceStatus(int64_t status);
  void SetPrinterStatus(int64_t status);
  void SetErrorState(const std::string& bits);
  void SetPageCount(uint32_t count);
  struct Supply {
    std::string description;
    int64_t supplyClass = 3;
    int64_t type = 3;  // toner
    int64_t maxCapacity = 100;
    int64_t level = 100;
    std::string colorant;  // empty: none
  };
  void AddSupply(const Supply& supply);
  void Set(const ber::Oid& name, const SnmpValue& value);
  void Remove(const ber::Oid& name);

  void SetSilent(bool silent);
  // Noise sent for every request, before the answer; with SetAnswers(false), instead of it.
  void SetNoise(std::vector<Noise> noise);
  void SetAnswers(bool answers);
  // Answers whose values all have the wrong type (OBJECT IDENTIFIERs where numbers and texts
  // belong, an INTEGER for the error state).
  void SetWrongTypes(bool wrong);

  // Requests received so far, each counted once it has been answered (or not, as the agent
  // misbehaves): the values a test sets after waiting for a request are not in its answer.
  int Requests() const;
  bool WaitForRequests(int count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

 private:
  void Serve();
  void Answer(const std::vector<uint8_t>& request, const void* from, unsigned from_length);

  std::string address_;
  std::string community_;
  uint16_t port_ = 0;
  int socket_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<ber::Oid, SnmpValue> values_;
  int supplies_ = 0;
  bool silent_ = false;
  bool answers_ = true;
  bool wrong_types_ = false;
  std::vector<Noise> noise_;
  int requests_ = 0;
  bool stopping_ = false;

  std::thread server_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_TEST_SNMP_AGENT_H_
