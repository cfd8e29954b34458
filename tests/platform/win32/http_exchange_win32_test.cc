// HttpExchange on Windows against a small HTTP server inside the test program: a Winsock listener
// on 127.0.0.1 (plain http to loopback is what the exchange allows) that records each request and
// gives a canned answer.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_exchange.h"
#include "support/temp_dir.h"

namespace kvspl {
namespace {

// Sole owner of a Winsock socket, closed on destruction. INVALID_SOCKET marks an empty owner,
// which closes nothing.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.socket_) {
    other.socket_ = INVALID_SOCKET;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    // The old socket passes to the other object and is closed when that one is destroyed.
    std::swap(socket_, other.socket_);
    return *this;
  }
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

struct Received {
  std::string head;  // request line and headers
  std::string body;
  // Matches a whole header line, with case and spacing exact. The leading line break keeps the
  // request line from matching, and the head keeps its final line break so that the last header
  // can match too.
  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// A socket listening on 127.0.0.1 at a free port, or not listening (bound only) so that a
// connection to the port is refused.
UniqueSocket BoundLoopback(bool listen_too, uint16_t* port) {
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  // Port 0 lets the system choose a free port at bind, so getsockname has to follow to learn which
  // one it was.
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      (listen_too && listen(socket.get(), 4) != 0)) {
    // On failure the caller gets an empty socket and its port variable is left unchanged.
    return UniqueSocket();
  }
  *port = ntohs(address.sin_port);
  return socket;
}

// Answers every connection with `respond(request)`; a connection that opens with a TLS
// handshake record is closed at once.
class TestHttpServer {
 public:
  explicit TestHttpServer(std::function<std::string(const Received&)> respond)
      : respond_(std::move(respond)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // Winsock must be started before this, and the thread only afterwards, since Serve accepts on
    // this socket at once.
    listener_ = BoundLoopback(true, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestHttpServer() {
    // Set before the wake-up connection, so that Serve sees it when accept returns and leaves its
    // loop.
    stopping_ = true;
    // Wakes accept() with one last connection.
    UniqueSocket wake(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    connect(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Join before WSACleanup: the thread may still be inside a socket call.
    thread_.join();
    WSACleanup();
  }

  // The scheme can be https although the server speaks plain HTTP only, which is how a failing TLS
  // handshake is provoked.
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Received> received() {
    // Returns a copy made under the lock, since Serve adds to the list from its own thread.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // Handles one connection at a time and one request on each. The client socket closes at the end
  // of every pass, also when a pass is cut short by continue.
  void Serve() {
    for (;;) {
      UniqueSocket client(accept(listener_.get(), nullptr, nullptr));
      if (stopping_ || client.get() == INVALID_SOCKET) return;
      Received request;
      std::string data;
      char buffer[65536];
      size_t head_end = std::string::npos;
      size_t length = 0;
      bool tls = false;
      // TCP may deliver the request in pieces of any size, so bytes gather in data until the head
      // and the announced body are complete.
      for (;;) {
        const int got = recv(client.get(), buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
        if (data[0] == '\x16') {
          tls = true;
          break;
        }
        if (head_end == std::string::npos) {
          head_end = data.find("\r\n\r\n");
          if (head_end == std::string::npos) continue;
          // Two of the four bytes at the blank line stay in the head, so its last header still
          // ends in a line break, as HasHeader needs.
          request.head = data.substr(0, head_end + 2);
          const size_t at = request.head.find("\r\nContent-Length: ");
          // 18 is the length of the text searched for: a line break of 2, the name with its colon
          // 15, and a space. Without the header the length stays 0 and the request ends with its
          // head.
          if (at != std::string::npos) length = std::stoull(request.head.substr(at + 18));
        }
        // With the blank line found at 100 and a length of 16, the request is complete at 120
        // bytes.
        if (data.size() >= head_end + 4 + length) break;
      }
      // A TLS opening or an unfinished head is dropped unrecorded, so received() lists only
      // connections whose head arrived in full.
      if (tls || head_end == std::string::npos) continue;
      request.body = data.substr(head_end + 4);
      {
        // Recorded before the answer goes out, so a client that holds its answer finds its request
        // in received(). The lock isn't held while responding or sending.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(request);
      }
      const std::string answer = respond_(request);
      // send may take only part of the answer; continue from where it stopped.
      for (size_t sent = 0; sent < answer.size();) {
        const int put = send(client.get(), answer.data() + sent,
                             static_cast<int>(std::min<size_t>(answer.size() - sent, 65536)), 0);
        if (put <= 0) break;  // the client gave up, as it should on an answer too long
        sent += static_cast<size_t>(put);
      }
      // Signals the end of the answer to the client before the socket is closed.
      shutdown(client.get(), SD_SEND);
    }
  }

  std::function<std::string(const Received&)> respond_;
  UniqueSocket listener_;
  uint16_t port_ = 0;
  // Written by the destructor's thread and read by Serve, hence atomic.
  std::atomic<bool> stopping_{false};
  // Guards received_.
  std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Builds a complete answer with a matching Content-Length. Text in extra must be whole header
// lines, each ending in a line break, because it is placed between other headers.
std::string Answer(const std::string& status, const std::string& type, const std::string& body,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// A distinctive value, so that finding it in an error text can't be chance.
const std::string kToken = "tok-5ecret-b3arer";

// A file to upload, served from memory.
class MemorySource : public SourceFile {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  LocalDateTime ModificationTime() const override { return {}; }
  int64_t Read(void* buffer, size_t count) override {
    // Limited to what is left; at the end this is 0, so the reader gets 0 as its end mark.
    const size_t n = std::min(count, bytes_.size() - offset_);
    std::memcpy(buffer, bytes_.data() + offset_, n);
    offset_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

TEST(HttpExchangeWin32Test, PostsAndReadsAnswersWithoutFollowingRedirects) {
  TestHttpServer server([](const Received& request) {
    // rfind with position 0 tests for a prefix without searching further.
    if (request.head.rfind("POST /api/jobs ", 0) == 0) {
      return Answer("200 OK", "application/json", "{\"jobs\":[]}");
    }
    if (request.head.rfind("GET /moved ", 0) == 0) {
      // The target is a path that this server would answer with 200, so a followed redirect would
      // show in both the status and the request count.
      return Answer("302 Found", "text/plain", "", "Location: /api/jobs\r\n");
    }
    return Answer("401 Unauthorized", "application/json", "{\"error\":\"token\"}");
  });
  // The request holds only a pointer to this, so it has to outlive the calls.
  const SecretBytes bearer(kToken.data(), kToken.size());
  struct Case {
    const char* method;
    const char* path;
    uint32_t status;
    const char* content_type;
    const char* body;
  } cases[] = {
      {"POST", "/api/jobs", 200, "application/json", "{\"jobs\":[]}"},
      {"GET", "/api/status", 401, "application/json", "{\"error\":\"token\"}"},
      {"GET", "/moved", 302, "text/plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest request;
    request.method = c.method;
    request.url = server.Url(c.path);
    request.headers = {"Accept: application/json", "Content-Type: application/json"};
    request.bearer = &bearer;
    // Set for the GET cases too; the last check below shows that a GET goes out without it.
    request.body = "{\"printer\":\"P1\"}";
    const HttpAnswer answer = PerformHttpRequest(request);
    EXPECT_EQ(answer.outcome, HttpAnswer::Outcome::kAnswered) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.body);
  }
  const std::vector<Received> received = server.received();
  // One request for each case; following the redirect would have made a fourth.
  ASSERT_EQ(received.size(), 3u) << "a redirect was followed";
  EXPECT_TRUE(received[0].HasHeader("Authorization: Bearer " + kToken)) << received[0].head;
  EXPECT_TRUE(received[0].HasHeader("Accept: application/json"));
  EXPECT_EQ(received[0].body, "{\"printer\":\"P1\"}");
  EXPECT_EQ(received[1].head.rfind("GET /api/status HTTP/1.1\r\n", 0), 0u) << received[1].head;
  EXPECT_TRUE(received[1].body.empty());
}

TEST(HttpExchangeWin32Test, StreamsAnUploadWithItsLength) {
  TestHttpServer server([](const Received&) { return Answer("201 Created", "text/plain", "ok"); });
  // 716813 bytes, over ten times the server's 65536-byte buffer and no multiple of it, so the
  // upload can't arrive in one read and its last piece is a partial one.
  const std::string bytes = test::RandomBytes(700 * 1024 + 13, 7);
  MemorySource source(bytes);
  HttpRequest request;
  request.method = "PUT";
  request.url = server.Url("/upload/1");
  request.headers = {"Content-Type: application/pdf"};
  request.upload = &source;
  const HttpAnswer answer = PerformHttpRequest(request);
  EXPECT_EQ(answer.outcome, HttpAnswer::Outcome::kAnswered) << answer.error;
  EXPECT_EQ(answer.status, 201u);
  const std::vector<Received> received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].head.rfind("PUT /upload/1 HTTP/1.1\r\n", 0), 0u) << received[0].head;
  // The size comes from the source and must be announced up front; the server also relies on it to
  // know where the body ends.
  EXPECT_TRUE(received[0].HasHeader("Content-Length: " + std::to_string(bytes.size())))
      << received[0].head;
  EXPECT_TRUE(received[0].body == bytes)
      << "the server got " << received[0].body.size() << " bytes of " << bytes.size();
}

TEST(HttpExchangeWin32Test, AnAnswerLongerThanTheLimitFails) {
  TestHttpServer server([](const Received&) {
    // One byte over the limit, the smallest body that must be refused.
    return Answer("200 OK", "application/json", std::string(kMaxAnswerBytes + 1, 'x'));
  });
  HttpRequest request;
  request.url = server.Url("/big");
  const HttpAnswer answer = PerformHttpRequest(request);
  EXPECT_EQ(answer.outcome, HttpAnswer::Outcome::kFailed);
  // Although the server sent 200, a cut-off answer is reported without status or body, so a caller
  // can't mistake it for a complete one.
  EXPECT_EQ(answer.status, 0u);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(answer.error, "answer longer than the limit");
}

TEST(HttpExchangeWin32Test, TellsUnreachableAndRefusedApart) {
  TestHttpServer server([](const Received&) { return Answer("200 OK", "text/plain", "ok"); });
  uint16_t closed_port = 0;
  {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    UniqueSocket bound = BoundLoopback(false, &closed_port);  // bound, never listening
    ASSERT_NE(bound.get(), INVALID_SOCKET);
    WSACleanup();
  }
  const SecretBytes bearer(kToken.data(), kToken.size());
  struct Case {
    const char* name;
    std::string url;
    // kUnreachable is expected where no request could be delivered, kFailed where the exchange
    // refuses the URL itself.
    HttpAnswer::Outcome outcome;
  } cases[] = {
      {"ConnectionRefused", "http://127.0.0.1:" + std::to_string(closed_port) + "/x",
       HttpAnswer::Outcome::kUnreachable},
      // The server closes on the TLS handshake: no request ever went out.
      {"NoTlsThere", server.Url("/x", "https"), HttpAnswer::Outcome::kUnreachable},
      {"PlainHttpOffLoopback", "http://192.0.2.1/x", HttpAnswer::Outcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    // Given in each case so that the check on the error text below has a token that could leak.
    request.bearer = &bearer;
    const HttpAnswer answer = PerformHttpRequest(request);
    EXPECT_EQ(answer.outcome, c.outcome) << answer.error;
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(answer.error.empty());
    EXPECT_EQ(answer.error.find(kToken), std::string::npos);
  }
  HttpRequest request;
  request.url = "http://192.0.2.1/x";
  // The exact text shows that the URL was refused by rule, not that a connection attempt failed.
  EXPECT_EQ(PerformHttpRequest(request).error,
            "refused: only https, or http to a loopback address");
  // Not even the https case, which did connect to this server, may have delivered a request.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace kvspl
