// TestPrinter: a raw (port 9100) network printer on loopback that records every connection.
//
// It listens on a loopback address and port 9100, the port the agent always connects to. Several
// tests and engineers share the machine, so by default each printer takes a loopback address of
// its own (127.x.y.z); a printer that must sit at a fixed address ("127.0.0.1" for the name
// localhost, "::1") waits until the address and port are free.
//
// Every connection is recorded: every byte in order, when it was accepted and when it ended, and
// how it ended: the agent's FIN (the end of the data in order) or a reset. All connections are
// served at once from one thread, so two connections that overlap in time are seen to overlap.
//
// The printer can play a slow or talkative device: read in small pieces with pauses behind a
// small receive buffer, send bytes back at any time, close its own side early, or hold the
// connection after the end of the data until the test releases it. By default it closes its side
// in order as soon as it has read the end of the data, as a printer does. It can also answer
// what it has received as it goes (Options::answer: a printer that speaks a job language), and
// a test can make it speak on a connection whenever it likes (Send).
//
// The listening socket has TCP_MAXSEG 1448 (an Ethernet segment), as a printer on a network sees
// the agent's data; a printer can keep the loopback's own 64 KiB segments instead, as one reached
// through an SSH tunnel or a local proxy does.
//
//   TestPrinter printer;
//   ... submit a job with --destination printer.destination() ...
//   ASSERT_TRUE(printer.WaitForEndedConnections(1));
//   EXPECT_EQ(printer.Connections()[0].bytes, expected);

#ifndef KVSPL_TESTS_SUPPORT_TEST_PRINTER_H_
#define KVSPL_TESTS_SUPPORT_TEST_PRINTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvspl::test {

class TestPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // The address to listen on; empty: a free address of 127.0.0.0/8 picked at random.
    std::string address;
    uint16_t port = 9100;
    // SO_RCVBUF of every connection (set on the listening socket before listen); 0: the system's.
    int receive_buffer = 0;
    // TCP_MAXSEG of every connection; 0: the loopback's own.
    int segment_size = 1448;
    // Bytes taken per read, and a pause after every read that got data.
    size_t read_size = 64 * 1024;
    std::chrono::milliseconds pause{0};
    // Never read at all: the agent's data piles up until its sends would block.
    bool never_read = false;
    // Bytes sent back: once the connection is accepted, after every read that got data, and after
    // the end of the data was read (before the printer's own close).
    std::string reply_on_connect;
    std::string reply_on_data;
    std::string reply_at_end;
    // Shut down the printer's sending side once this many bytes were received (0: at once),
    // and go on reading; the default never does.
    size_t close_write_after = static_cast<size_t>(-1);
    // After the end of the data: keep the connection open until Release(), instead of closing
    // at once.
    bool hold_at_end = false;
    // Asked after every read that got data, with everything the connection received so far:
    // bytes to send back now, and whether to shut down the printer's sending side after them.
    struct Answer {
      std::string bytes;
      bool close = false;
    };
    std::function<Answer(const std::string& received)> answer;
  };

  enum class Ending {
    kOpen,   // still going
    kFin,    // the agent ended its data in order (the printer read the end of the stream)
    kReset,  // the agent reset the connection
    kError,  // another failure of the connection
  };

  struct Connection {
    std::string bytes;
    Clock::time_point accepted;
    Clock::time_point ended;  // when the ending was seen
    Ending ending = Ending::kOpen;
    // The agent reset the connection after it had ended its data in order (while the printer
    // held it).
    bool reset_after_end = false;
  };

  TestPrinter();
  explicit TestPrinter(Options options);
  // Stops serving and closes every connection (held ones in order).
  ~TestPrinter();
  TestPrinter(const TestPrinter&) = delete;
  TestPrinter& operator=(const TestPrinter&) = delete;

  // The address the printer listens on: the Destination text for a job.
  const std::string& destination() const { return address_; }

  // A copy of every connection so far, in the order they were accepted.
  std::vector<Connection> Connections() const;
  // Waits until at least `count` connections were accepted, or have ended; false when `deadline`
  // passed first.
  bool WaitForConnections(size_t count, std::chrono::milliseconds deadline = kDeadline) const;
  bool WaitForEndedConnections(size_t count, std::chrono::milliseconds deadline = kDeadline) const;
  // Waits until at least `count` bytes arrived on the connection with index `index`.
  bool WaitForBytes(size_t index, size_t count,
                    std::chrono::milliseconds deadline = kDeadline) const;
  // Waits until the connection with index `index` was reset after the end of its data.
  bool WaitForResetAfterEnd(size_t index, std::chrono::milliseconds deadline = kDeadline) const;

  // Closes, in order, every connection held after the end of its data (hold_at_end), and those
  // that end later.
  void Release();
  // Sends `bytes` back on the connection with index `index`, as soon as it can take them.
  void Send(size_t index, const std::string& bytes);

  static constexpr std::chrono::milliseconds kDeadline{60'000};

 private:
  struct Link;

  void Serve();
  bool Wait(std::chrono::milliseconds deadline, const auto& done) const;
  void Wake();

  Options options_;
  std::string address_;
  int listener_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Connection> connections_;
  // What Send queued, by connection index, for the serving thread.
  std::vector<std::pair<size_t, std::string>> to_send_;
  bool released_ = false;
  bool stopping_ = false;

  std::thread server_;
};

// A loopback address at port 9100 where connection attempts are refused: a socket is bound there
// and never listens, so no other test takes the address meanwhile.
class RefusingAddress {
 public:
  RefusingAddress();
  ~RefusingAddress();
  RefusingAddress(const RefusingAddress&) = delete;
  RefusingAddress& operator=(const RefusingAddress&) = delete;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int socket_ = -1;
};

// Names the ending in test failure messages.
void PrintTo(TestPrinter::Ending ending, std::ostream* out);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_TEST_PRINTER_H_
