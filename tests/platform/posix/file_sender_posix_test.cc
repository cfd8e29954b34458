#include "platform/file_sender.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"
#include "support/posix/loopback_listener.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection on loopback: `sender` is the agent's side, `peer` the printer's.
struct Connection {
  Connection() {
    const LoopbackListener listener;
    if (listener.valid() && sender.Create(AF_INET) &&
        sender.Connect(listener.address(), listener.address_length(), seconds(30))) {
      peer = listener.Accept();
    }
  }
  bool ready() const { return peer.valid(); }

  Socket sender;
  posix::UniqueFd peer;
};

std::string ReadToEnd(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool SigpipeBlockedHere() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

bool SigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST(FileSenderTest, SendsFromTheFilesOffsetAndMovesItOn) {
  TempDir dir;
  const std::string data = RandomBytes(100000, 11);
  WriteFile(dir / "JOB.PRN", data);
  SpoolFile file;
  ASSERT_TRUE(file.Open(Path(dir / "JOB.PRN")));
  ASSERT_TRUE(file.Seek(1000));
  Connection connection;
  ASSERT_TRUE(connection.ready());
  auto received =
      std::async(std::launch::async, [fd = connection.peer.get()] { return ReadToEnd(fd); });

  int64_t total = 0;
  {
    FileSender sender(connection.sender);
    for (;;) {
      const int sent = sender.Send(file, 16384);
      ASSERT_GE(sent, 0);
      EXPECT_LE(sent, 16384);
      if (sent == 0) break;  // the file holds no more
      total += sent;
      EXPECT_EQ(file.Tell(), 1000 + total);
    }
  }
  ASSERT_TRUE(connection.sender.ShutdownSend());
  ASSERT_EQ(received.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_TRUE(received.get() == data.substr(1000));
  EXPECT_EQ(total, 99000);
}

// BytesAhead remembers the size it saw; a driver that cuts the file short must not leave it
// promising bytes that are gone, or the pump would ask for them forever.
TEST(FileSenderTest, AFileCutShortStopsPromisingBytes) {
  TempDir dir;
  WriteFile(dir / "JOB.PRN", RandomBytes(50000, 7));
  SpoolFile file;
  ASSERT_TRUE(file.Open(Path(dir / "JOB.PRN")));
  Connection connection;
  ASSERT_TRUE(connection.ready());
  FileSender sender(connection.sender);
  ASSERT_EQ(file.BytesAhead(16384), 16384);
  ASSERT_EQ(sender.Send(file, 1000), 1000);
  ASSERT_EQ(truncate((dir / "JOB.PRN").c_str(), 500), 0);

  EXPECT_EQ(sender.Send(file, 15384), 0);
  EXPECT_EQ(file.BytesAhead(16384), 0);
  EXPECT_EQ(file.Tell(), 1000);
}

// A printer that ended its side and then reset the connection: a send there raises SIGPIPE,
// which would end a process that does not ignore it (as this test program does not).
TEST(FileSenderTest, SendToAClosedConnectionFailsWithoutEndingTheProcess) {
  TempDir dir;
  WriteFile(dir / "JOB.PRN", RandomBytes(50000, 5));
  SpoolFile file;
  ASSERT_TRUE(file.Open(Path(dir / "JOB.PRN")));
  Connection connection;
  ASSERT_TRUE(connection.ready());
  ASSERT_EQ(shutdown(connection.peer.get(), SHUT_WR), 0);
  char byte;
  ASSERT_EQ(connection.sender.Receive(&byte, 1), 0);  // the printer's end of data
  const linger abort{1, 0};
  ASSERT_EQ(setsockopt(connection.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  connection.peer.reset();
  ASSERT_TRUE(connection.sender.WaitUntilReady(false, false, seconds(60)));  // the reset is in

  ASSERT_FALSE(SigpipeBlockedHere());
  {
    FileSender sender(connection.sender);
    EXPECT_EQ(sender.Send(file, 16384), Socket::kFailed);
    EXPECT_EQ(connection.sender.LastFailure(), Socket::Failure::kReset);
    EXPECT_EQ(sender.Send(file, 16384), Socket::kFailed);  // and again, now without an error
    EXPECT_EQ(file.Tell(), 0);
  }
  EXPECT_FALSE(SigpipeBlockedHere());
  EXPECT_FALSE(SigpipePending());
}

}  // namespace
}  // namespace kvspl::test
