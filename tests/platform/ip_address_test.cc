// What CIPAddress promises on both systems.

#include "platform/ip_address.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/address_text.h"

namespace kvspl::test {
namespace {

TEST(CIPAddressTest, LiteralsGiveOneAddressWithThePortSet) {
  // A row pairs the text given to CIPAddress with the family, structure size and "address port"
  // text expected back.
  struct Case {
    const char16_t* text;
    AddressKind kind;
    const char* expected;
  };
  const Case cases[] = {
      {u"192.0.2.10", Ipv4Kind(), "192.0.2.10 9100"},
      {u"127.0.0.1", Ipv4Kind(), "127.0.0.1 9100"},
      {u"2001:db8::1", Ipv6Kind(), "2001:db8::1 9100"},
      {u"::1", Ipv6Kind(), "::1 9100"},
      {u"::ffff:192.0.2.7", Ipv6Kind(), "::ffff:192.0.2.7 9100"},
      {u"fe80::1%3", Ipv6Kind(), "fe80::1%3 9100"},
  };
  for (const Case& c : cases) {
    // Failure messages are narrow streams, so the UTF-16 text is converted to UTF-8 to name the
    // failing row.
    const std::string label = CKString(c.text).ToUtf8();
    CIPAddress address(c.text, false);
    address.SetPortW(9100);
    ASSERT_TRUE(address.HasAddress()) << label;
    EXPECT_EQ(address.GetCandidateCount(), 1) << label;
    EXPECT_EQ(address.GetAddresFamily(), c.kind.family) << label;
    EXPECT_EQ(address.GetSizeOfSockAddr(), c.kind.size) << label;
    EXPECT_EQ(DescribeSocketAddress(address.GetSockAddr()), c.expected) << label;
    // This has to come last: it steps past the only candidate, after which GetSockAddr returns
    // null and the checks above could no longer pass.
    EXPECT_FALSE(address.NextCandidate()) << label;
    EXPECT_EQ(address.GetSockAddr(), nullptr) << label;
  }
}

TEST(CIPAddressTest, ANameGivesEveryAddressInTurnEachWithThePort) {
  // The two bytes of each port differ, so a missing byte swap shows: 515 is 0x0203 and would read
  // back as 770 (0x0302) on a little-endian machine.
  for (const int port : {9100, 515}) {
    CIPAddress address(u"localhost", false);
    address.SetPortW(static_cast<uint16_t>(port));
    ASSERT_TRUE(address.HasAddress());
    int seen = 0;
    // The first candidate is current without any NextCandidate call, so the body runs before the
    // first step; with two candidates it runs twice and `seen` ends at 2.
    for (bool more = true; more; more = address.NextCandidate()) {
      ++seen;
      const std::string text = DescribeSocketAddress(address.GetSockAddr());
      const std::string number = std::to_string(port);
      // Which loopback addresses localhost resolves to, and in what order, depends on the machine,
      // so either one is accepted at each step.
      EXPECT_TRUE(text == "127.0.0.1 " + number || text == "::1 " + number) << text;
      EXPECT_TRUE(address.GetAddresFamily() == Ipv4Kind().family ||
                  address.GetAddresFamily() == Ipv6Kind().family);
    }
    // The count is read after the walk has ended, so it must still be the total and not what
    // remains.
    EXPECT_EQ(seen, address.GetCandidateCount());
    EXPECT_EQ(address.GetSockAddr(), nullptr);
    EXPECT_EQ(address.GetSizeOfSockAddr(), 0);
    EXPECT_EQ(address.GetAddresFamily(), 0);
  }
}

TEST(CIPAddressTest, TextThatIsNoAddressGivesNoCandidate) {
  // Names under .invalid never resolve; the others are malformed literals that the resolver
  // also tries as names.
  for (const char16_t* text :
       {u"", u"printer.invalid", u"2001:db8::zz", u"192.0.2.300", u"no such printer"}) {
    const std::string label = CKString(text).ToUtf8();
    CIPAddress address(text, false);
    // Setting a port with no candidate to hold it must leave the object just as empty.
    address.SetPortW(9100);
    EXPECT_FALSE(address.HasAddress()) << label;
    EXPECT_EQ(address.GetCandidateCount(), 0) << label;
    EXPECT_EQ(address.GetAddresFamily(), 0) << label;  // unspecified
    EXPECT_EQ(address.GetSockAddr(), nullptr) << label;
    EXPECT_EQ(address.GetSizeOfSockAddr(), 0) << label;
    EXPECT_FALSE(address.NextCandidate()) << label;
  }
}

}  // namespace
}  // namespace kvspl::test
