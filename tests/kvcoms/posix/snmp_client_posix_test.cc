// The SNMP client and the printer's MIB against the test agent: what it reads, what it drops, and
// how long a printer that does not answer can keep it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kvcoms/printer_mib.h"
#include "kvcoms/snmp_client.h"
#include "support/test_snmp_agent.h"

namespace kvspl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Noise = TestSnmpAgent::Noise;

SnmpTarget TargetOf(const TestSnmpAgent& agent, SnmpVersion version = SnmpVersion::kV1) {
  SnmpTarget target;
  target.host = CKString::FromUtf8(agent.address());
  target.port = agent.port();
  target.version = version;
  // Generous: a busy machine must never turn an answer into a time-out.
  target.timeout = 5s;
  target.retries = 0;
  return target;
}

void StockPrinter(TestSnmpAgent& agent) {
  agent.SetPrinterStatus(TestSnmpAgent::kPrinting);
  agent.SetErrorState("\x0c");  // door open, jammed
  agent.SetPageCount(4242);
  agent.AddSupply({"Black Toner", 3, 3, 2000, 500, "black"});
  agent.AddSupply({"Waste Toner Box", 4, 4, 100, 10, ""});
  agent.AddSupply({"Cyan Ink\x01", 3, 6, -2, -3, "cyan"});
}

TEST(SnmpClientTest, ReadsStatusCounterAndSuppliesInBothVersions) {
  for (const SnmpVersion version : {SnmpVersion::kV1, SnmpVersion::kV2c}) {
    TestSnmpAgent agent;
    StockPrinter(agent);
    SnmpClient client(TargetOf(agent, version));
    const std::optional<PrinterSnapshot> snapshot = ReadPrinterSnapshot(client, 1, true);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->deviceStatus, 2);
    EXPECT_EQ(snapshot->printerStatus, kPrinterStatusPrinting);
    EXPECT_EQ(ConditionKeywords(snapshot->conditions), "door-open,media-jam");
    EXPECT_EQ(snapshot->pageCount, 4242u);
    ASSERT_EQ(snapshot->supplies.size(), 3u);
    const MarkerSupply& toner = snapshot->supplies[0];
    EXPECT_EQ(MarkerName(toner), "Black Toner");
    EXPECT_EQ(MarkerTypeKeyword(toner.type), "toner");
    EXPECT_EQ(MarkerColor(toner.colorant), "#000000");
    EXPECT_EQ(MarkerLevelPercent(toner), 25);
    EXPECT_EQ(MarkerLevelPercent(snapshot->supplies[1]), 90) << "a receptacle: how full";
    EXPECT_EQ(MarkerColor(snapshot->supplies[1].colorant), "none");
    EXPECT_EQ(snapshot->supplies[2].description, "Cyan Ink?");
    EXPECT_EQ(MarkerColor(snapshot->supplies[2].colorant), "#00FFFF");
    EXPECT_EQ(MarkerLevelPercent(snapshot->supplies[2]), -3);
  }
}

TEST(SnmpClientTest, MissingValuesAndWrongTypesAreNotKnown) {
  for (const SnmpVersion version : {SnmpVersion::kV1, SnmpVersion::kV2c}) {
    TestSnmpAgent agent;  // no page counter, no supplies
    agent.Remove({1, 3, 6, 1, 2, 1, 25, 3, 2, 1, 5, 1});
    SnmpClient client(TargetOf(agent, version));
    std::optional<PrinterSnapshot> snapshot = ReadPrinterSnapshot(client, 1, true);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->deviceStatus, std::nullopt);
    EXPECT_EQ(snapshot->printerStatus, kPrinterStatusIdle);
    EXPECT_EQ(snapshot->pageCount, std::nullopt);
    EXPECT_TRUE(snapshot->supplies.empty());

    agent.SetPageCount(7);
    agent.AddSupply({"Toner", 3, 3, 100, 50, "black"});
    agent.SetWrongTypes(true);
    SnmpClient again(TargetOf(agent, version));
    snapshot = ReadPrinterSnapshot(again, 1, true);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->printerStatus, std::nullopt);
    EXPECT_EQ(snapshot->conditions, 0u);
    EXPECT_EQ(snapshot->pageCount, std::nullopt);
    for (const MarkerSupply& supply : snapshot->supplies) EXPECT_EQ(MarkerLevelPercent(supply), -2);
  }
}

TEST(SnmpClientTest, HostileDatagramsAreDroppedAndTheRightAnswerStillCounts) {
  const Noise kinds[] = {Noise::kTruncated,      Noise::kLengthPastEnd, Noise::kIndefiniteLength,
                         Noise::kNotBer,         Noise::kTrailingBytes, Noise::kWrongRequestId,
                         Noise::kWrongCommunity, Noise::kWrongVersion,  Noise::kWrongNames,
                         Noise::kErrorStatus,    Noise::kFromOtherPort, Noise::kFromOtherAddress};
  TestSnmpAgent agent;
  agent.SetPageCount(31);
  agent.SetNoise(std::vector<Noise>(std::begin(kinds), std::end(kinds)));
  SnmpClient client(TargetOf(agent));
  const std::optional<PrinterSnapshot> snapshot = ReadPrinterSnapshot(client, 1, false);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pageCount, 31u);
  // What arrived of the noise was dropped; datagrams from elsewhere never reach the client.
  EXPECT_GE(client.IgnoredDatagrams(), 1u);
  EXPECT_LE(client.IgnoredDatagrams(), std::size(kinds) - 2);

  // Each kind alone and no answer: nothing is taken for one.
  for (const Noise kind : kinds) {
    TestSnmpAgent liar;
    liar.SetNoise({kind});
    liar.SetAnswers(false);
    SnmpTarget target = TargetOf(liar);
    target.timeout = 300ms;  // nothing will answer: a short bound keeps the test quick
    SnmpClient fooled(target);
    EXPECT_FALSE(ReadPrinterSnapshot(fooled, 1, false)) << static_cast<int>(kind);
    EXPECT_TRUE(fooled.Silent());
  }
}

TEST(SnmpClientTest, ASilentPrinterCostsTheBoundOnceAndAFloodNoMore) {
  TestSnmpAgent agent;
  agent.SetSilent(true);
  SnmpTarget target = TargetOf(agent);
  target.timeout = 300ms;
  target.retries = 1;
  SnmpClient client(target);
  auto start = Clock::now();
  EXPECT_FALSE(ReadPrinterSnapshot(client, 1, true));
  auto took = Clock::now() - start;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(agent.WaitForRequests(2)) << "tried again once";
  start = Clock::now();
  EXPECT_FALSE(client.Ask(SnmpPdu::kGet, {{1, 3, 6}}));
  EXPECT_LT(Clock::now() - start, 100ms) << "a silent client asks no more";
  EXPECT_EQ(agent.Requests(), 2);

  TestSnmpAgent flood;
  flood.SetNoise({Noise::kFlood});
  SnmpTarget flooded = TargetOf(flood);
  flooded.timeout = 20s;
  SnmpClient drowned(flooded);
  start = Clock::now();
  ReadPrinterSnapshot(drowned, 1, false);
  took = Clock::now() - start;
  EXPECT_LE(drowned.IgnoredDatagrams(), uint64_t{SnmpClient::kMostIgnoredDatagrams});
  EXPECT_LT(took, 20s) << "a flood ends the wait early, never later than the bound";
}

TEST(SnmpClientTest, APortWithNothingBehindItIsKnownAtOnce) {
  // A port that was just free: the system answers "port unreachable".
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  socklen_t length = sizeof where;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length), 0);
  close(probe);
  SnmpTarget target;
  target.host = u"127.0.0.1";
  target.port = ntohs(where.sin_port);
  target.timeout = 30s;
  SnmpClient client(target);
  const auto start = Clock::now();
  EXPECT_FALSE(ReadPrinterSnapshot(client, 1, false));
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_TRUE(client.Silent());
}

}  // namespace
}  // namespace kvspl::test
