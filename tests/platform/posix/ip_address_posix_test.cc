// CIPAddress on glibc's resolver: what Linux adds to the contract (ip_address_test.cc).

#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

// Winsock's resolver takes "[::1]" for ::1; glibc's does not.
TEST(CIPAddressTest, BracketedLiteralIsNoAddress) {
  CIPAddress address(u"[::1]", false);
  address.SetPortW(9100);
  EXPECT_FALSE(address.HasAddress());
  EXPECT_EQ(address.GetAddresFamily(), 0);
  EXPECT_EQ(address.GetSockAddr(), nullptr);
  EXPECT_EQ(address.GetSizeOfSockAddr(), 0);
  EXPECT_FALSE(address.NextCandidate());
}

}  // namespace
}  // namespace kvspl::test
