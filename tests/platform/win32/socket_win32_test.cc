#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ip_address.h"
#include "platform/socket.h"

namespace kvspl::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kGenerous = seconds(30);

// A raw Winsock socket of the test's own, closed at the end of the scope.
class RawSocket {
 public:
  explicit RawSocket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  ~RawSocket() { Close(); }
  RawSocket(RawSocket&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID_SOCKET; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = other.socket_;
      other.socket_ = INVALID_SOCKET;
    }
    return *this;
  }

  SOCKET get() const { return socket_; }
  void Close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

  // Reads until the peer closes or resets; the error (0 for an orderly close) and the bytes.
  int ReadToEnd(std::string& bytes) {
    char buffer[4096];
    for (;;) {
      const int n = recv(socket_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        bytes.append(buffer, n);
        continue;
      }
      return n == 0 ? 0 : WSAGetLastError();
    }
  }

 private:
  SOCKET socket_;
};

// A listening socket on 127.0.0.1 with a port the system chose. Connections wait in its backlog,
// so a test can connect first and accept afterwards on the same thread.
class Listener {
 public:
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);  // the test's own use, balanced in the destructor
    socket_ = RawSocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        listen(socket_.get(), 4) == 0 &&
        getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() {
    socket_.Close();
    WSACleanup();
  }

  uint16_t port() const { return port_; }
  RawSocket Accept() { return RawSocket(accept(socket_.get(), nullptr, nullptr)); }
  void Close() { socket_.Close(); }

 private:
  RawSocket socket_;
  uint16_t port_ = 0;
};

// Connects `client` to the loopback address at `port` through CIPAddress, as the transport does.
bool ConnectTo(Socket& client, uint16_t port, milliseconds timeout = kGenerous) {
  CIPAddress address(u"127.0.0.1", false);
  address.SetPortW(port);
  return client.Create(address.GetAddresFamily()) &&
         client.Connect(address.GetSockAddr(), address.GetSizeOfSockAddr(), timeout);
}

TEST(SocketTest, ConnectsSendsReceivesAndShutsDownItsSide) {
  Listener listener;
  ASSERT_NE(listener.port(), 0);
  Socket client;
  ASSERT_TRUE(ConnectTo(client, listener.port()));
  EXPECT_EQ(client.LastFailure(), Socket::Failure::kNone);
  RawSocket server = listener.Accept();
  ASSERT_NE(server.get(), INVALID_SOCKET);

  ASSERT_TRUE(client.SetSendBufferSize(16384));
  ASSERT_TRUE(client.SetReceiveBufferSize(16384));
  const std::string job = "\x1b%-12345X@PJL job\r\n";
  ASSERT_EQ(client.Send(job.data(), static_cast<int>(job.size())), static_cast<int>(job.size()));

  const std::string answer = "@PJL USTATUS DEVICE\r\n";
  ASSERT_EQ(send(server.get(), answer.data(), static_cast<int>(answer.size()), 0),
            static_cast<int>(answer.size()));
  ASSERT_TRUE(client.WaitUntilReady(false, true, kGenerous));
  std::string received(64, '\0');
  const int count = client.Receive(received.data(), static_cast<int>(received.size()));
  ASSERT_GT(count, 0);
  EXPECT_EQ(received.substr(0, count), answer.substr(0, count));

  // The shut-down side reads as the end of the data; the device may still answer.
  ASSERT_TRUE(client.ShutdownSend());
  std::string at_server;
  EXPECT_EQ(server.ReadToEnd(at_server), 0);
  EXPECT_EQ(at_server, job);
  server.Close();
  ASSERT_TRUE(client.WaitUntilReady(false, true, kGenerous));
  char rest[64];
  int last = 0;
  while ((last = client.Receive(rest, sizeof(rest))) > 0) {
  }
  EXPECT_EQ(last, 0);
  EXPECT_TRUE(client.Close());
  EXPECT_FALSE(client.IsOpen());
  EXPECT_TRUE(client.Close()) << "closing a closed socket does nothing";
}

TEST(SocketTest, NothingListeningIsRefused) {
  uint16_t port = 0;
  {
    Listener listener;  // a port that was just free, and is free again
    port = listener.port();
  }
  ASSERT_NE(port, 0);
  Listener keeps_winsock_started;
  Socket client;
  EXPECT_FALSE(ConnectTo(client, port));
  EXPECT_EQ(client.LastFailure(), Socket::Failure::kRefused);
}

TEST(SocketTest, NonBlockingCallsSayWouldBlockWithoutAFailure) {
  Listener listener;
  Socket client;
  ASSERT_TRUE(ConnectTo(client, listener.port()));
  RawSocket server = listener.Accept();
  ASSERT_TRUE(client.SetSendBufferSize(4096));
  ASSERT_TRUE(client.SetNonBlocking(true));

  char byte;
  EXPECT_EQ(client.Receive(&byte, 1), Socket::kWouldBlock);
  EXPECT_FALSE(client.WaitUntilReady(false, true, milliseconds(100)));

  // The server reads nothing, so the connection fills up; the bound on the loop only keeps a
  // fault from running forever.
  const std::string chunk(65536, 'x');
  int result = 0;
  size_t sent = 0;
  for (int i = 0; i < 4096 && (result = client.Send(chunk.data(), 65536)) > 0; ++i) sent += result;
  EXPECT_EQ(result, Socket::kWouldBlock);
  EXPECT_EQ(client.LastFailure(), Socket::Failure::kNone);
  EXPECT_GT(sent, 0u);

  // Once the server drains it, the connection takes data again.
  std::thread reader([&server] {
    std::string all;
    server.ReadToEnd(all);
  });
  EXPECT_TRUE(client.WaitUntilReady(true, false, kGenerous));
  EXPECT_GT(client.Send(chunk.data(), 1024), 0);
  ASSERT_TRUE(client.ShutdownSend());
  reader.join();
}

TEST(SocketTest, ConnectKeepsTheBlockingModeItFound) {
  Listener listener;
  Socket client;
  CIPAddress address(u"127.0.0.1", false);
  address.SetPortW(listener.port());
  ASSERT_TRUE(client.Create(address.GetAddresFamily()));
  ASSERT_TRUE(client.SetNonBlocking(true));
  ASSERT_TRUE(client.Connect(address.GetSockAddr(), address.GetSizeOfSockAddr(), kGenerous));
  RawSocket server = listener.Accept();
  char byte;
  {
    // Should the socket block after all, the server's byte ends the wait and the test fails
    // instead of hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool received = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, kGenerous, [&] { return received; })) send(server.get(), "!", 1, 0);
    });
    EXPECT_EQ(client.Receive(&byte, 1), Socket::kWouldBlock) << "still non-blocking";
    {
      const std::lock_guard<std::mutex> lock(mutex);
      received = true;
    }
    done.notify_one();
    watchdog.join();
  }

  // A socket that was blocking blocks again: its Receive waits for the byte the server sends
  // once the receive is under way (or already sent: either way it is not "would block").
  Socket blocking;
  ASSERT_TRUE(ConnectTo(blocking, listener.port()));
  RawSocket second = listener.Accept();
  int received = 0;
  std::thread receiver([&] { received = blocking.Receive(&byte, 1); });
  ASSERT_EQ(send(second.get(), "!", 1, 0), 1);
  receiver.join();
  EXPECT_EQ(received, 1);
}

// Whether the peer of `socket` reset the connection rather than closing it. Windows fails the
// receive with WSAECONNRESET; Wine reports the end of the data instead and shows the reset only
// to a send, which after an orderly close succeeds (the data goes nowhere, but the socket cannot
// know that yet).
bool PeerReset(RawSocket& socket) {
  std::string rest;
  const int error = socket.ReadToEnd(rest);
  if (error != 0) return error == WSAECONNRESET;
  return send(socket.get(), "?", 1, 0) == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET;
}

TEST(SocketTest, CloseFollowsTheLingerOption) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "linger on, 0 s" : "linger off");
    Listener listener;
    Socket client;
    ASSERT_TRUE(ConnectTo(client, listener.port()));
    RawSocket server = listener.Accept();
    ASSERT_TRUE(client.SetLinger(reset, 0));
    ASSERT_EQ(client.Send("job", 3), 3);
    // Waiting for the data to arrive first keeps it from being dropped by the reset.
    char bytes[3];
    ASSERT_EQ(recv(server.get(), bytes, 3, MSG_WAITALL), 3);
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(PeerReset(server), reset);
  }
}

TEST(SocketTest, APeerResetFailsTheNextCallAsReset) {
  Listener listener;
  Socket client;
  ASSERT_TRUE(ConnectTo(client, listener.port()));
  ASSERT_TRUE(client.SetNonBlocking(true));
  RawSocket server = listener.Accept();
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(server.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                       sizeof(abort)),
            0);
  server.Close();

  // The wait for data ends with the reset. Windows fails the receive as a reset; Wine reports
  // the end of the data, and the reset to the send that follows.
  ASSERT_TRUE(client.WaitUntilReady(false, true, kGenerous));
  char byte = 0;
  int result = client.Receive(&byte, 1);
  if (result == 0) result = client.Send(&byte, 1);
  EXPECT_EQ(result, Socket::kFailed);
  EXPECT_EQ(client.LastFailure(), Socket::Failure::kReset);
}

TEST(SocketTest, UnacknowledgedBytesAreCountedOrUnknownNeverInvented) {
  Socket closed;
  EXPECT_EQ(closed.UnacknowledgedBytes(), -1);

  Listener listener;
  Socket client;
  ASSERT_TRUE(ConnectTo(client, listener.port()));
  RawSocket server = listener.Accept();
  ASSERT_EQ(client.Send("data", 4), 4);
  char bytes[4];
  ASSERT_EQ(recv(server.get(), bytes, 4, MSG_WAITALL), 4);
  // The acknowledgement may trail the data; wait for the count to reach zero where the system
  // tells it. Under Wine it cannot tell (no SIO_TCP_INFO): the count is -1 throughout.
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  int64_t count = client.UnacknowledgedBytes();
  while (count > 0 && std::chrono::steady_clock::now() < end) {
    client.WaitUntilReady(false, true, milliseconds(50));
    count = client.UnacknowledgedBytes();
  }
  EXPECT_TRUE(count == 0 || count == -1) << count;
}

}  // namespace
}  // namespace kvspl::test
