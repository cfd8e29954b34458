/*
 * Forks a child that opens one file for appending, then drives it over two pipes: a header and its
 * bytes go down, one acknowledgement byte comes back. The constructor waits for a first
 * acknowledgement, so the file is open once it returns, and Send waits for one after each append.
 * Reap closes both pipes and waits for the child to exit; pid_ is then -1, which makes a further
 * Reap do nothing and a further Send throw.
 */
#include "support/writer_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kvspl::test {
namespace {

// Travels as its raw memory bytes. Both ends are the same program, one a fork of the other, so
// size and layout agree.
struct Command {
  uint64_t length;  // bytes that follow
  uint64_t close_after;
};

// A pipe may hand over less than asked, hence the loop. End of file gives false even after some
// bytes arrived, so a header cut short is not taken for a command.
bool ReadFully(int fd, void* buffer, size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const void* buffer, size_t size) {
  const auto* in = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = write(fd, in, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The guard skips empty gaps: with pipe ends 3 and 6, the range below the lower one is 3 to 2.
void CloseRange(unsigned first, unsigned last) {
  if (first <= last) syscall(SYS_close_range, first, last, 0u);
}

// The child: only async-signal-safe calls from here on, it was forked from a threaded process.
[[noreturn]] void RunChild(const char* path, int commands, int replies) {
  // Keep nothing of the parent's but the two pipes: an inherited descriptor on the followed
  // file would count as one more holder.
  const unsigned low = static_cast<unsigned>(std::min(commands, replies));
  const unsigned high = static_cast<unsigned>(std::max(commands, replies));
  CloseRange(3, low - 1);
  CloseRange(low + 1, high - 1);
  CloseRange(high + 1, ~0u);

  const int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  char ack = file >= 0 ? 'y' : 'n';
  // A failed open is reported as 'n' before exiting, so the parent wakes with an answer.
  if (!WriteFully(replies, &ack, 1) || file < 0) _exit(1);

  Command command;
  while (ReadFully(commands, &command, sizeof command)) {
    // Larger appends go out in pieces: 100000 bytes become 65536 and then 34464.
    char chunk[65536];
    uint64_t left = command.length;
    while (left > 0) {
      const size_t part = left < sizeof chunk ? static_cast<size_t>(left) : sizeof chunk;
      if (!ReadFully(commands, chunk, part)) _exit(1);
      if (!WriteFully(file, chunk, part)) _exit(1);
      left -= part;
    }
    // Closing comes before the acknowledgement, so the file is already released when Send returns.
    if (command.close_after) close(file);
    ack = 'y';
    if (!WriteFully(replies, &ack, 1)) _exit(1);
    if (command.close_after) _exit(0);
  }
  _exit(0);  // the parent closed the command pipe: let go of the file
}

}  // namespace

WriterProcess::WriterProcess(const std::filesystem::path& path) {
  signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not kill it
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, because allocating memory in the child would not be async-signal-safe.
  const std::string name = path.string();
  pid_ = fork();
  if (pid_ == 0) RunChild(name.c_str(), to_child[0], from_child[1]);
  // Were the parent to keep the child's reply end open, its read would not see end of file when
  // the child dies, and would hang.
  close(to_child[0]);
  close(from_child[1]);
  commands_ = to_child[1];
  replies_ = from_child[0];
  if (pid_ < 0) {
    close(commands_);
    close(replies_);
    throw std::runtime_error("fork failed");
  }
  char ack = 0;
  if (!ReadFully(replies_, &ack, 1) || ack != 'y') {
    // The destructor does not run when a constructor throws, so the child and pipes are cleaned up
    // here.
    Reap();
    throw std::runtime_error("the writer cannot open " + name);
  }
}

WriterProcess::~WriterProcess() { Close(); }

void WriterProcess::Append(std::string_view bytes) { Send(bytes, false); }

void WriterProcess::AppendAndClose(std::string_view bytes) {
  Send(bytes, true);
  Reap();
}

void WriterProcess::Close() { Reap(); }

void WriterProcess::Send(std::string_view bytes, bool close_after) {
  if (pid_ <= 0) throw std::logic_error("the writer has already let go of its file");
  const Command command{bytes.size(), close_after ? 1u : 0u};
  char ack = 0;
  if (!WriteFully(commands_, &command, sizeof command) ||
      !WriteFully(commands_, bytes.data(), bytes.size()) || !ReadFully(replies_, &ack, 1)) {
    throw std::runtime_error("the writer process failed");
  }
}

void WriterProcess::Reap() {
  if (pid_ <= 0) return;
  // Must precede waitpid: the child sits in a read on this pipe until it ends.
  close(commands_);  // end of commands: the child closes the file and exits
  close(replies_);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kvspl::test
