#include "platform/socket.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/posix/loopback_listener.h"

namespace kvspl::test {
namespace {

// Connects `socket` to a listener on the loopback address, which allows segments of some 64 KiB;
// `segment_limit` above zero is set before the connect. The segment size the connection then
// sends, or -1 when it could not be made.
int SegmentSizeOnLoopback(Socket& socket, int segment_limit) {
  const LoopbackListener listener;
  if (!listener.valid() || !socket.Create(AF_INET)) return -1;
  if (segment_limit > 0 && !socket.LimitSegmentSize(segment_limit)) return -1;
  if (!socket.Connect(listener.address(), listener.address_length(), std::chrono::seconds(30))) {
    return -1;
  }
  return socket.SegmentSize();
}

// A printer behind a tunnel or a local proxy is reached on loopback: its segments must be kept
// to what the agent's small send buffer holds two of, or every one waits for a delayed
// acknowledgement.
TEST(SocketPosixTest, ASegmentLimitSetBeforeTheConnectHoldsOnALinkWithLargerSegments) {
  Socket unlimited;
  const int own = SegmentSizeOnLoopback(unlimited, 0);
  ASSERT_GT(own, 8192) << "the loopback's own segments are no larger than the limit tried";

  Socket limited;
  const int segment = SegmentSizeOnLoopback(limited, 8192);
  EXPECT_GT(segment, 0);
  EXPECT_LE(segment, 8192);
  EXPECT_TRUE(limited.SetNoDelay(true));
  EXPECT_TRUE(limited.SetNoDelay(false));
}

}  // namespace
}  // namespace kvspl::test
