// What UdpSocket promises on both systems: one peer's datagrams only, whole or marked as cut,
// and a peer without the port told at once.

#include "platform/udp_socket.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/ip_address.h"
#include "platform/udp_peer.h"

namespace kvspl::test {
namespace {

using namespace std::chrono_literals;

// Generous: nothing here waits this long unless it has failed.
constexpr auto kDeadline = 30s;

std::string ReceiveWithin(UdpSocket& socket, int size, int* result) {
  std::string buffer(static_cast<size_t>(size), '\0');
  *result = UdpSocket::kWouldBlock;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (*result == UdpSocket::kWouldBlock && std::chrono::steady_clock::now() < end) {
    socket.WaitReadable(1s);
    *result = socket.Receive(buffer.data(), size);
  }
  return *result >= 0 ? buffer.substr(0, static_cast<size_t>(std::min(*result, size))) : "";
}

TEST(UdpSocketTest, ExchangesDatagramsWithItsPeerOnly) {
  UdpPeer peer;
  UdpPeer stranger;
  UdpSocket socket;
  ASSERT_TRUE(socket.Connect(peer.address(), peer.address_length()));
  char nothing[16];
  EXPECT_EQ(socket.Receive(nothing, sizeof nothing), UdpSocket::kWouldBlock);

  ASSERT_TRUE(socket.Send("question", 8));
  ASSERT_EQ(peer.Receive(kDeadline), "question");
  // The same answer from another port never arrives; the peer's own does.
  peer.AnswerFrom(stranger, "forged");
  peer.Answer("answer");
  int result = 0;
  EXPECT_EQ(ReceiveWithin(socket, 64, &result), "answer");
  EXPECT_EQ(result, 6);

  // Longer than the buffer: cut, and said so.
  ASSERT_TRUE(socket.Send("again", 5));
  ASSERT_EQ(peer.Receive(kDeadline), "again");
  peer.Answer(std::string(100, 'x'));
  EXPECT_EQ(ReceiveWithin(socket, 10, &result), std::string(10, 'x'));
  EXPECT_EQ(result, 11);
  EXPECT_FALSE(socket.WaitReadable(0ms));
}

TEST(UdpSocketTest, APeerWithNothingAtThePortIsRefused) {
  if (!UdpPeer::RefusalIsReported()) {
    GTEST_SKIP() << "Wine does not tell a connected datagram socket of a peer's port "
                    "unreachable; a query then waits out its bound";
  }
  CIPAddress address(u"127.0.0.1", false);
  address.SetPortW(UdpPeer::FreePort());
  UdpSocket socket;
  ASSERT_TRUE(socket.Connect(address.GetSockAddr(), address.GetSizeOfSockAddr()));
  ASSERT_TRUE(socket.Send("anyone?", 7));
  int result = 0;
  ReceiveWithin(socket, 64, &result);
  EXPECT_EQ(result, UdpSocket::kRefused);
}

}  // namespace
}  // namespace kvspl::test
