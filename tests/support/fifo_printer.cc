/*
 * Imitates a printer device with a named pipe: a background thread reads what writers send and
 * stores it as one session per opening. Run() opens and closes the FIFO, and Serve() handles one
 * opening. Test calls change the mode, stop flag or hang-up limit under the mutex, then write to a
 * wake pipe so that a blocked poll notices; the reader reports progress to waiting tests through
 * changed_.
 */
#include "support/fifo_printer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>

namespace kvspl::test {

FifoPrinter::FifoPrinter(const std::filesystem::path& device_dir, const std::string& name,
                         Mode mode)
    : path_(device_dir / name), mode_(mode) {
  if (mkfifo(path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_.string());
  }
  int wake[2];
  // Non-blocking on both ends: the drain loops stop when the pipe is empty, and Wake() cannot
  // block when it is full.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  reader_ = std::thread([this] { Run(); });
}

FifoPrinter::~FifoPrinter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  Wake();
  reader_.join();
  close(wake_read_);
  close(wake_write_);
}

void FifoPrinter::SetMode(Mode mode) {
  {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  Wake();
}

void FifoPrinter::HangUpAfter(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Counted from what the current session already holds: with 100 bytes received,
    // HangUpAfter(50) sets the limit to 150.
    hang_up_after_ = current_.size() + bytes;
  }
  Wake();
}

std::vector<std::string> FifoPrinter::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::string FifoPrinter::CurrentSession() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool FifoPrinter::WaitForSessions(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return sessions_.size() >= count; });
}

bool FifoPrinter::WaitForCurrentBytes(size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return current_.size() >= count; });
}

bool FifoPrinter::WaitUntilOpen(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return open_; });
}

// Call this after changing the state, not before: the reader drains the pipe and then rechecks the
// state, so an early wake could be used up on the old values.
void FifoPrinter::Wake() {
  const char byte = 1;
  (void)!write(wake_write_, &byte, 1);  // a full pipe wakes the reader just as well
}

// The caller must hold mutex_. The clear() is needed because a moved-from string has unspecified
// contents.
void FifoPrinter::EndSession() {
  sessions_.push_back(std::move(current_));
  current_.clear();
  changed_.notify_all();
}

void FifoPrinter::Run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stop_) return;
      if (mode_ == Mode::kAbsent) {
        // Released before the endless poll, or SetMode() and the destructor could never take the
        // mutex to change the state.
        lock.unlock();
        pollfd wake{wake_read_, POLLIN, 0};
        poll(&wake, 1, -1);
        char drain[64];
        while (read(wake_read_, drain, sizeof drain) > 0) {
        }
        continue;
      }
    }
    // Non-blocking, so that opening does not wait for a writer; poll below waits for its data.
    const int fifo = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) throw std::system_error(errno, std::generic_category(), "open FIFO");
    {
      std::lock_guard lock(mutex_);
      open_ = true;
      changed_.notify_all();
    }
    Serve(fifo);
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      changed_.notify_all();
    }
    close(fifo);
  }
}

void FifoPrinter::Serve(int fifo) {
  std::array<char, 65536> buffer;
  for (;;) {
    size_t want = buffer.size();
    bool reading = false;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (mode_ == Mode::kAbsent) {
        if (!current_.empty()) EndSession();
        return;
      }
      reading = mode_ == Mode::kReading;
      if (hang_up_after_) {
        if (current_.size() >= *hang_up_after_) {
          hang_up_after_.reset();
          // The mode stays kAbsent until SetMode() is called, so Run() closes the FIFO and does
          // not reopen it for the next writer.
          mode_ = Mode::kAbsent;
          EndSession();
          return;
        }
        // Caps the read at the limit: with 100 bytes held and a limit of 150, at most 50 are read,
        // and the next pass hangs up.
        want = std::min(want, *hang_up_after_ - current_.size());
      }
    }
    // A stuck printer is not asked about its FIFO at all: a writer closing would report POLLHUP
    // over and over.
    pollfd entries[2] = {{wake_read_, POLLIN, 0}, {reading ? fifo : -1, POLLIN, 0}};
    if (poll(entries, 2, -1) < 0) continue;
    if (entries[0].revents != 0) {
      char drain[64];
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
      // Starts over so that a new mode or limit applies before any more data is read.
      continue;
    }
    if (entries[1].revents == 0) continue;
    const ssize_t n = read(fifo, buffer.data(), want);
    if (n < 0) continue;  // EAGAIN, EINTR
    std::lock_guard lock(mutex_);
    if (n == 0) {  // the writer closed: the session is over
      // A writer that closes without sending anything is recorded too, as an empty session.
      EndSession();
      return;
    }
    current_.append(buffer.data(), static_cast<size_t>(n));
    changed_.notify_all();
  }
}

}  // namespace kvspl::test
