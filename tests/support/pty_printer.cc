/*
 * Plays a printer on the master side of a pseudo-terminal, with one reader thread doing all reads
 * and writes on the master. The public methods only change state under the mutex and wake that
 * thread through a pipe, since it may be sleeping in poll. Bytes read are added to the received
 * text and shown to the answer callback, whose reply joins the outgoing queue; waiting callers are
 * woken through the condition variable.
 */
#include "support/pty_printer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kvspl::test {

namespace {

using std::chrono::milliseconds;

// While nobody holds the slave, the master reports a hang-up at every poll; the reader looks
// again this often instead.
constexpr milliseconds kIdleLook{10};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("pty printer: " + what + ": " + std::strerror(errno));
}

}  // namespace

PtyPrinter::PtyPrinter(const std::filesystem::path& device_dir, const std::string& name,
                       Answer answer)
    : link_(device_dir / name), answer_(std::move(answer)) {
  // Non-blocking, so that the reader can empty the master until EAGAIN and go back to poll.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) Fail("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("grantpt");
  char slave[128];
  if (ptsname_r(master_, slave, sizeof slave) != 0) Fail("ptsname_r");
  // Set through the master, the terminal's settings are the slave's, and outlive its opens.
  termios settings{};
  if (tcgetattr(master_, &settings) != 0) Fail("tcgetattr");
  cfmakeraw(&settings);
  if (tcsetattr(master_, TCSANOW, &settings) != 0) Fail("tcsetattr");
  std::filesystem::create_symlink(slave, link_);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) Fail("pipe2");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  // The thread starts last because Run uses the master and the wake pipe at once.
  reader_ = std::thread([this] { Run(); });
}

PtyPrinter::~PtyPrinter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // The reader may be asleep in poll or on the condition variable, so stopping needs both the byte
  // and the notification; the descriptors are closed only after the join.
  Wake();
  reader_.join();
  if (master_ >= 0) close(master_);
  close(wake_read_);
  close(wake_write_);
}

std::string PtyPrinter::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int PtyPrinter::Closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

bool PtyPrinter::WaitForBytes(size_t count, milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so bytes that came earlier count; the result is false
  // on a timeout.
  return changed_.wait_for(lock, deadline, [&] { return received_.size() >= count; });
}

bool PtyPrinter::WaitForCloses(int count, milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return closes_ >= count; });
}

void PtyPrinter::Send(const std::string& bytes) {
  {
    std::lock_guard lock(mutex_);
    outgoing_ += bytes;
  }
  Wake();
}

void PtyPrinter::HangUp() {
  {
    std::lock_guard lock(mutex_);
    hang_up_ = true;
    changed_.notify_all();
  }
  Wake();
}

void PtyPrinter::Wake() {
  const char byte = 1;
  // The result can be ignored: if the non-blocking pipe is full, a wake-up is already pending.
  [[maybe_unused]] const ssize_t ignored = write(wake_write_, &byte, 1);
}

void PtyPrinter::Run() {
  bool held = false;  // the agent holds the slave, as far as the reader has seen
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    bool sending;
    {
      std::unique_lock lock(mutex_);
      if (stop_) return;
      // The master is closed here, on the reader's own thread, so no poll or read can be using the
      // descriptor meanwhile.
      if (hang_up_ && master_ >= 0) {
        close(master_);
        master_ = -1;
        changed_.notify_all();
      }
      if (master_ < 0) {
        changed_.wait(lock, [&] { return stop_; });
        return;
      }
      // POLLOUT is asked for only with bytes queued; otherwise a writable terminal would make
      // every poll return at once.
      sending = !outgoing_.empty();
    }
    pollfd entries[2] = {{wake_read_, POLLIN, 0},
                         {master_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}};
    if (poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (entries[0].revents != 0) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    const short revents = entries[1].revents;
    bool got = false;
    for (;;) {
      const ssize_t n = read(master_, buffer.data(), buffer.size());
      if (n <= 0) break;  // EAGAIN: nothing more now; EIO: nobody holds the slave
      got = true;
      std::string received;
      {
        std::lock_guard lock(mutex_);
        received_.append(buffer.data(), static_cast<size_t>(n));
        received = received_;
        changed_.notify_all();
      }
      if (answer_) {
        // Called on a copy and without the mutex, so the callback may itself use Received or Send
        // without deadlock.
        const PjlReply reply = answer_(received);
        std::lock_guard lock(mutex_);
        outgoing_ += reply.bytes;
        if (reply.close) hang_up_ = true;
      }
    }
    if ((revents & POLLOUT) != 0) {
      std::lock_guard lock(mutex_);
      const ssize_t n = write(master_, outgoing_.data(), outgoing_.size());
      // The terminal may take only part: if 3 of 10 bytes are accepted, the other 7 stay queued
      // for the next round.
      if (n > 0) outgoing_.erase(0, static_cast<size_t>(n));
    }
    // A hang-up counts only once a round reads nothing, so the last bytes are stored before the
    // close is reported. With held cleared afterwards, repeated hang-ups add one to closes_, not
    // one per poll.
    if ((revents & POLLHUP) != 0 && !got) {
      // Nobody holds the slave: what was to be said is lost with the connection.
      {
        std::lock_guard lock(mutex_);
        if (held) {
          ++closes_;
          outgoing_.clear();
          changed_.notify_all();
        }
      }
      held = false;
      std::unique_lock lock(mutex_);
      // Without this pause the loop would spin, as poll keeps returning at once with POLLHUP.
      changed_.wait_for(lock, kIdleLook, [&] { return stop_ || hang_up_; });
    } else if (got) {
      held = true;
    }
  }
}

}  // namespace kvspl::test
