// FifoPrinter: a FIFO that stands in for a USB printer-class device (lpN in a test's device
// directory, KVSPL_USB_DEVICE_DIR), with a reader thread that records every byte written to it.
//
//   TempDir devices;
//   FifoPrinter printer(devices.path());               // devices/lp0, read from at once
//   ... a job writes to it ...
//   ASSERT_TRUE(printer.WaitForSessions(1));
//   EXPECT_EQ(printer.Sessions()[0], std::string("\x04") + data);
//
// Every writer that opens the FIFO, writes and closes it makes one session: the bytes of that
// connection. After a session the reader opens the FIFO afresh for the next one, so a writer
// that comes just then finds no reader for a moment (the device opener tries again). Sessions
// are told apart only by the writer closing: start the next writer once the previous session
// has been recorded.
//
// A printer's troubles: kStuck keeps the FIFO open but reads nothing (writes stall once the pipe
// is full); kAbsent has nobody reading (opening for writing fails with ENXIO); HangUpAfter closes
// the read end after a number of bytes of the current session, as an unplugged printer does (the
// writer then gets EPIPE), records the session and stays absent until set to kReading again.

#ifndef KVSPL_TESTS_SUPPORT_FIFO_PRINTER_H_
#define KVSPL_TESTS_SUPPORT_FIFO_PRINTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvspl::test {

class FifoPrinter {
 public:
  enum class Mode { kReading, kStuck, kAbsent };

  // Makes the FIFO `name` in `device_dir` (throws when it cannot) and starts the reader.
  explicit FifoPrinter(const std::filesystem::path& device_dir, const std::string& name = "lp0",
                       Mode mode = Mode::kReading);
  // Stops the reader; the FIFO stays where it is.
  ~FifoPrinter();
  FifoPrinter(const FifoPrinter&) = delete;
  FifoPrinter& operator=(const FifoPrinter&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Changes what the reader does from now on. Leaving kAbsent opens the FIFO again; going
  // absent closes it and records what the open session had received.
  void SetMode(Mode mode);
  // After `bytes` more bytes of the current (or next) session, the reader hangs up.
  void HangUpAfter(size_t bytes);

  // The sessions ended so far, in order; a hung-up session is among them.
  std::vector<std::string> Sessions() const;
  // What the session still open has received so far.
  std::string CurrentSession() const;

  // Each waits until its condition holds; false when `deadline` passed first.
  bool WaitForSessions(size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  bool WaitForCurrentBytes(size_t count,
                           std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // Until the reader has the FIFO open, so that a writer can open it.
  bool WaitUntilOpen(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

 private:
  void Run();
  // Reads one connection; returns when it has ended, the reader hung up or is told to stop.
  void Serve(int fifo);
  void EndSession();
  void Wake();

  std::filesystem::path path_;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_;
  bool stop_ = false;
  bool open_ = false;
  std::optional<size_t> hang_up_after_;
  std::string current_;
  std::vector<std::string> sessions_;

  std::thread reader_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_FIFO_PRINTER_H_
