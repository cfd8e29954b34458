/*
 * Runs a scripted TCP printer on one background thread and records what each connection sent and
 * how it ended. The constructor opens the listening socket and a wake-up pipe and then starts
 * Serve, which polls both together with the accepted connections. Test threads share connections_,
 * to_send_, released_ and stopping_ with that thread under mutex_; after a change they write to
 * the pipe so that poll returns. In the other direction Serve notifies changed_, on which the Wait
 * functions sleep. The Link objects belong to the serving thread alone and need no lock.
 * RefusingAddress is separate and has no thread: it only holds a bound port.
 */
#include "support/test_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kvspl::test {

namespace {

using std::chrono::milliseconds;

// An Ethernet segment: keeps loopback transfers with small buffers from stalling on delayed
// acknowledgements.
// How long a printer at a fixed address waits for another test to free it.
constexpr auto kBindDeadline = std::chrono::seconds(120);

// Reads errno, so nothing that may change errno can come between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test printer: " + what + ": " + std::strerror(errno));
}

// A listening socket on `address`:`port`, or -1 with errno EADDRINUSE when it is taken.
int Listen(const std::string& address, uint16_t port, int receive_buffer, int segment_size) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1) {
      throw std::invalid_argument("test printer: not an address: " + address);
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1) {
      throw std::invalid_argument("test printer: not an address: " + address);
    }
    length = sizeof(sockaddr_in);
  }
  // Non-blocking, so that the accept loop in Serve ends with an error once no connection is
  // waiting, instead of stopping the thread.
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const int on = 1;
  // Lets a printer take a fixed address again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  // Segment size and receive buffer are set before listen because accepted connections take them
  // over from the listening socket.
  if (segment_size > 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment_size, sizeof(segment_size)) != 0) {
    Fail("TCP_MAXSEG");
  }
  if (receive_buffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)) != 0) {
    Fail("SO_RCVBUF");
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // close may overwrite errno, which both the caller and Fail still need.
    const int error = errno;
    close(fd);
    // Only a taken address is reported by -1, so that the constructor can try again; other
    // failures throw at once.
    if (error == EADDRINUSE) {
      errno = error;
      return -1;
    }
    errno = error;
    Fail("bind " + address);
  }
  if (listen(fd, 64) != 0) Fail("listen");
  return fd;
}

std::string RandomLoopbackAddress() {
  // Seeded once per process from the system's random source, so test programs running side by side
  // try different addresses.
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(generator)) + "." + std::to_string(part(generator)) + "." +
         std::to_string(part(generator));
}

}  // namespace

// One connection as the serving thread sees it.
struct TestPrinter::Link {
  // -1 marks a link as closed; Serve skips it and erases it at the end of the round.
  int fd = -1;
  size_t index = 0;          // in connections_
  size_t received = 0;       // bytes so far
  Clock::time_point resume;  // reading pauses until then
  std::string outgoing;      // bytes still to send back
  bool write_close_pending = false;
  bool write_closed = false;
  bool end_seen = false;  // the agent's FIN was read
  bool finished = false;  // nothing more to do: close once outgoing is sent
};

TestPrinter::TestPrinter() : TestPrinter(Options{}) {}

// With no address given, up to 200 random ones are tried; a fixed address is retried every 100 ms
// until kBindDeadline has passed.
TestPrinter::TestPrinter(Options options) : options_(std::move(options)) {
  if (options_.address.empty()) {
    for (int attempt = 0; attempt < 200 && listener_ < 0; ++attempt) {
      address_ = RandomLoopbackAddress();
      listener_ = Listen(address_, options_.port, options_.receive_buffer, options_.segment_size);
    }
  } else {
    address_ = options_.address;
    const auto give_up = Clock::now() + kBindDeadline;
    while ((listener_ = Listen(address_, options_.port, options_.receive_buffer,
                               options_.segment_size)) < 0 &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  if (listener_ < 0) Fail("no free address for port " + std::to_string(options_.port));

  int pipe_fds[2];
  // Both ends are non-blocking: Serve can drain the pipe until it is empty, and Wake never hangs
  // on a full one.
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) Fail("pipe2");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  // Started last, because Serve uses the listener and the pipe immediately.
  server_ = std::thread([this] { Serve(); });
}

TestPrinter::~TestPrinter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  // The thread must be gone before its descriptors are closed, or it could poll a number that has
  // been reused.
  server_.join();
  close(listener_);
  close(wake_read_);
  close(wake_write_);
}

std::vector<TestPrinter::Connection> TestPrinter::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// The predicate `done` runs with mutex_ held, so it reads connections_ directly and must not call
// a method that locks. The result is the predicate's last value: a condition met just at the
// deadline still counts as true.
bool TestPrinter::Wait(std::chrono::milliseconds deadline, const auto& done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return done(); });
}

bool TestPrinter::WaitForConnections(size_t count, std::chrono::milliseconds deadline) const {
  return Wait(deadline, [&] { return connections_.size() >= count; });
}

bool TestPrinter::WaitForEndedConnections(size_t count, std::chrono::milliseconds deadline) const {
  return Wait(deadline, [&] {
    return std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) {
             return c.ending != Ending::kOpen;
           }) >= static_cast<std::ptrdiff_t>(count);
  });
}

bool TestPrinter::WaitForBytes(size_t index, size_t count,
                               std::chrono::milliseconds deadline) const {
  return Wait(deadline, [&] {
    // The index is checked first because the connection may not have been accepted yet.
    return index < connections_.size() && connections_[index].bytes.size() >= count;
  });
}

bool TestPrinter::WaitForResetAfterEnd(size_t index, std::chrono::milliseconds deadline) const {
  return Wait(deadline,
              [&] { return index < connections_.size() && connections_[index].reset_after_end; });
}

void TestPrinter::Release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  Wake();
}

void TestPrinter::Send(size_t index, const std::string& bytes) {
  {
    std::lock_guard lock(mutex_);
    // Only queued here; Serve appends the bytes to the link. They are discarded if no open link
    // has that index by then, so wait for the connection before sending.
    to_send_.emplace_back(index, bytes);
  }
  Wake();
}

void TestPrinter::Wake() {
  const char byte = 1;
  // A failed write can be ignored when the pipe is full: the bytes already in it wake the thread
  // just as well.
  [[maybe_unused]] const ssize_t ignored = write(wake_write_, &byte, 1);
}

// Each round takes over the requests of the test threads, sends and closes what is due, polls,
// reads, and accepts new connections last.
void TestPrinter::Serve() {
  std::vector<Link> links;
  // At least one byte, because recv with a length of 0 returns 0, which would be taken for the end
  // of the data.
  std::string buffer(std::max<size_t>(options_.read_size, 1), '\0');

  const auto end_connection = [&](Link& link, Ending ending) {
    std::lock_guard lock(mutex_);
    Connection& connection = connections_[link.index];
    // The first ending stays; a later call changes neither the ending nor its time.
    if (connection.ending == Ending::kOpen) {
      connection.ending = ending;
      connection.ended = Clock::now();
    }
    changed_.notify_all();
  };
  const auto close_link = [](Link& link) {
    if (link.fd >= 0) close(link.fd);
    link.fd = -1;
  };
  // The connection failed: record why (the pending error, read off the socket) and drop it.
  const auto fail_link = [&](Link& link) {
    int error = 0;
    socklen_t size = sizeof(error);
    getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    // A failed recv has already taken the pending error off the socket, so SO_ERROR reads 0 and
    // the reason is still in errno.
    if (error == 0) error = errno;
    end_connection(link, error == ECONNRESET ? Ending::kReset : Ending::kError);
    close_link(link);
  };

  for (;;) {
    bool released;
    std::vector<std::pair<size_t, std::string>> to_send;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      released = released_;
      // Swapping empties the shared queue in one step and keeps the lock short.
      to_send.swap(to_send_);
    }
    for (const auto& [index, bytes] : to_send) {
      for (Link& link : links) {
        if (link.index == index && link.fd >= 0) link.outgoing += bytes;
      }
    }
    const auto now = Clock::now();

    // Send what is due; close whatever has nothing left to do.
    for (Link& link : links) {
      if (link.fd < 0) continue;
      if (!link.outgoing.empty()) {
        const ssize_t sent =
            send(link.fd, link.outgoing.data(), link.outgoing.size(), MSG_NOSIGNAL);
        // send may take only a part; the rest stays at the front for the next round, when POLLOUT
        // reports room.
        if (sent > 0) link.outgoing.erase(0, static_cast<size_t>(sent));
        // Replies that can no longer be delivered are dropped, since a link closes only when
        // outgoing is empty.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) link.outgoing.clear();
      }
      // The sending side is shut down only after all queued replies have left; reading goes on.
      if (link.outgoing.empty() && link.write_close_pending && !link.write_closed) {
        shutdown(link.fd, SHUT_WR);
        link.write_closed = true;
      }
      if (link.end_seen && (!options_.hold_at_end || released)) link.finished = true;
      if (link.finished && link.outgoing.empty()) {
        if (!link.write_closed) shutdown(link.fd, SHUT_WR);
        close_link(link);
      }
    }

    // The wake pipe and the listener take entries 0 and 1, so polled[i] belongs to entries[i + 2].
    std::vector<pollfd> entries{{wake_read_, POLLIN, 0}, {listener_, POLLIN, 0}};
    std::vector<Link*> polled;
    // Without a paused link poll waits with no time limit; otherwise the shortest remaining pause
    // is the limit.
    int timeout_ms = -1;
    for (Link& link : links) {
      if (link.fd < 0) continue;
      // Even with no events requested, poll reports errors and hang-ups, which is how a reset on a
      // held connection is noticed.
      short events = link.outgoing.empty() ? 0 : POLLOUT;
      const bool reading = !options_.never_read && !link.end_seen;
      if (reading && link.resume > now) {
        // Rounded up: 0.4 ms left gives 1 ms, whereas 0 would make the loop spin until the pause
        // is over.
        const auto left = std::chrono::ceil<milliseconds>(link.resume - now).count();
        timeout_ms =
            timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
      } else if (reading) {
        events |= POLLIN;
      }
      entries.push_back({link.fd, events, 0});
      polled.push_back(&link);
    }
    if (poll(entries.data(), entries.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }

    if (entries[0].revents != 0) {
      char drain[64];
      while (read(wake_read_, drain, sizeof(drain)) > 0) {
      }
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      // The pointers in `polled` stay valid because links neither grows nor shrinks until this
      // loop is done.
      Link& link = *polled[i];
      const short revents = entries[i + 2].revents;
      if (revents == 0) continue;
      if ((revents & POLLIN) == 0) {
        // No read was asked for: only an error or a hang-up wakes us here.
        if ((revents & (POLLERR | POLLHUP)) != 0) {
          if (link.end_seen) {
            int error = 0;
            socklen_t size = sizeof(error);
            getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            // A reset after the agent's FIN reads as EPIPE (the socket was half closed).
            if (error == ECONNRESET || error == EPIPE) {
              std::lock_guard lock(mutex_);
              connections_[link.index].reset_after_end = true;
              changed_.notify_all();
            }
            close_link(link);
          } else {
            fail_link(link);
          }
        }
        continue;
      }
      const ssize_t got = recv(link.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        std::string received;
        {
          std::lock_guard lock(mutex_);
          connections_[link.index].bytes.append(buffer.data(), static_cast<size_t>(got));
          // Copied under the lock so that the callback can run without it; the callback may then
          // use the printer's own locking methods.
          if (options_.answer) received = connections_[link.index].bytes;
          changed_.notify_all();
        }
        link.received += static_cast<size_t>(got);
        link.outgoing += options_.reply_on_data;
        if (options_.answer) {
          const Options::Answer answer = options_.answer(received);
          link.outgoing += answer.bytes;
          if (answer.close) link.write_close_pending = true;
        }
        // The default is the largest size_t, which the count does not reach.
        if (link.received >= options_.close_write_after) link.write_close_pending = true;
        if (options_.pause.count() > 0) link.resume = Clock::now() + options_.pause;
      } else if (got == 0) {
        link.end_seen = true;
        link.outgoing += options_.reply_at_end;
        end_connection(link, Ending::kFin);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail_link(link);
      }
    }

    if ((entries[1].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        Link link;
        link.fd = fd;
        link.outgoing = options_.reply_on_connect;
        // With 0 the shutdown is due at once, but reply_on_connect still goes out first.
        link.write_close_pending = options_.close_write_after == 0;
        {
          std::lock_guard lock(mutex_);
          // Taken before the push, so the first connection has index 0; the index stays valid
          // because connections_ only grows.
          link.index = connections_.size();
          connections_.push_back({{}, Clock::now(), {}, Ending::kOpen, false});
          changed_.notify_all();
        }
        links.push_back(std::move(link));
      }
    }
    std::erase_if(links, [](const Link& link) { return link.fd < 0; });
  }

  for (Link& link : links) {
    if (link.fd < 0) continue;
    // A held connection has had its data read to the end, so it is closed in order.
    if (link.end_seen) shutdown(link.fd, SHUT_WR);
    close(link.fd);
  }
}

RefusingAddress::RefusingAddress() {
  for (int attempt = 0; attempt < 200 && socket_ < 0; ++attempt) {
    address_ = RandomLoopbackAddress();
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9100);
    inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
    // SO_REUSEADDR is left off: Linux lets two sockets share a port through it only when both set
    // it, so a TestPrinter, which does set it, cannot take this address.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) {
      socket_ = fd;
    } else {
      close(fd);
    }
  }
  if (socket_ < 0) Fail("no free address for port 9100");
}

RefusingAddress::~RefusingAddress() { close(socket_); }

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TestPrinter.
void PrintTo(TestPrinter::Ending ending, std::ostream* out) {
  switch (ending) {
    case TestPrinter::Ending::kOpen:
      *out << "open";
      return;
    case TestPrinter::Ending::kFin:
      *out << "FIN";
      return;
    case TestPrinter::Ending::kReset:
      *out << "reset";
      return;
    case TestPrinter::Ending::kError:
      *out << "error";
      return;
  }
}

}  // namespace kvspl::test
