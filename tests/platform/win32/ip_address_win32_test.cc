/*
 * Checks how address text becomes a list of candidates and how a caller steps through them. A
 * literal must give one candidate, a host name one or more, and text that cannot be resolved none.
 * Each test sets the port after construction and looks at the current candidate through its raw
 * sockaddr. Once NextCandidate has run out, the object must look as empty as one that never had an
 * address.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/ip_address.h"

namespace kvspl::test {
namespace {

// The current candidate as "address port", the way the tests expect it.
std::string Describe(const CIPAddress& address) {
  // INET6_ADDRSTRLEN is enough for either family, and the zeroed buffer reads as an empty string
  // if a conversion fails.
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* raw = address.GetSockAddr();
  if (raw == nullptr) return "none";
  if (raw->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    // The port is stored in network byte order: 9100 is 0x238c, and without ntohs a little-endian
    // machine would read 0x8c23, which is 35875.
    return std::string(text) + " " + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  // The scope is not part of this text, so "fe80::1%3" is described as "fe80::1 9100" and its
  // scope 3 has to be checked separately.
  return std::string(text) + " " + std::to_string(ntohs(v6->sin6_port));
}

TEST(CIPAddressTest, LiteralsGiveOneAddressWithThePortSet) {
  struct Case {
    const char16_t* text;
    int family;
    int size;
    const char* expected;
    unsigned long scope;
  };
  const Case cases[] = {
      {u"192.0.2.10", AF_INET, sizeof(sockaddr_in), "192.0.2.10 9100", 0},
      {u"127.0.0.1", AF_INET, sizeof(sockaddr_in), "127.0.0.1 9100", 0},
      {u"2001:db8::1", AF_INET6, sizeof(sockaddr_in6), "2001:db8::1 9100", 0},
      {u"::1", AF_INET6, sizeof(sockaddr_in6), "::1 9100", 0},
      {u"fe80::1%3", AF_INET6, sizeof(sockaddr_in6), "fe80::1 9100", 3},
  };
  for (const Case& c : cases) {
    const std::string label = CKString(c.text).ToUtf8();
    CIPAddress address(c.text, false);
    address.SetPortW(9100);
    ASSERT_TRUE(address.HasAddress()) << label;
    EXPECT_EQ(address.GetCandidateCount(), 1) << label;
    EXPECT_EQ(address.GetAddresFamily(), c.family) << label;
    EXPECT_EQ(address.GetSizeOfSockAddr(), c.size) << label;
    EXPECT_EQ(Describe(address), c.expected) << label;
    // A sockaddr_in is shorter than a sockaddr_in6, so the scope may be read only when the family
    // is IPv6.
    if (c.family == AF_INET6) {
      EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(address.GetSockAddr())->sin6_scope_id,
                c.scope)
          << label;
    }
    EXPECT_FALSE(address.NextCandidate()) << label;
    EXPECT_EQ(address.GetSockAddr(), nullptr) << label;
  }
}

TEST(CIPAddressTest, ANameGivesEveryAddressInTurnEachWithThePort) {
  CIPAddress address(u"localhost", false);
  address.SetPortW(515);
  ASSERT_TRUE(address.HasAddress());
  int seen = 0;
  // The first candidate is current without a call to NextCandidate, so the body runs before the
  // first step; with both loopback addresses, seen ends at 2.
  for (bool more = true; more; more = address.NextCandidate()) {
    ++seen;
    const std::string text = Describe(address);
    EXPECT_TRUE(text == "127.0.0.1 515" || text == "::1 515") << text;
  }
  EXPECT_EQ(seen, address.GetCandidateCount());
  EXPECT_EQ(address.GetSockAddr(), nullptr);
  EXPECT_EQ(address.GetSizeOfSockAddr(), 0);
  EXPECT_EQ(address.GetAddresFamily(), AF_UNSPEC);
}

TEST(CIPAddressTest, TextThatIsNoAddressGivesNoCandidate) {
  // Names under .invalid never resolve; the others are malformed literals. (Winsock's resolver,
  // unlike glibc's, takes "[::1]" for ::1, so the brackets are no test here.)
  for (const char16_t* text : {u"", u"printer.invalid", u"2001:db8::zz", u"192.0.2.300"}) {
    const std::string label = CKString(text).ToUtf8();
    CIPAddress address(text, false);
    // There is no candidate to carry the port here, and setting it must not make one appear.
    address.SetPortW(9100);
    EXPECT_FALSE(address.HasAddress()) << label;
    EXPECT_EQ(address.GetCandidateCount(), 0) << label;
    EXPECT_EQ(address.GetSockAddr(), nullptr) << label;
    EXPECT_EQ(address.GetSizeOfSockAddr(), 0) << label;
    EXPECT_EQ(address.GetAddresFamily(), AF_UNSPEC) << label;
    EXPECT_FALSE(address.NextCandidate()) << label;
  }
}

}  // namespace
}  // namespace kvspl::test
