// PtyPrinter: a pseudo-terminal standing in for a bidirectional USB printer (lpN in a test's
// device directory), for jobs the printer is to confirm over its back channel.
//
// A FIFO, which stands in for a printer elsewhere (fifo_printer.h), is one-way: whoever opens it
// for reading too reads back what it wrote. A terminal's slave side is a character device like
// usblp's lpN, opened for reading and writing: what the agent writes arrives at the master side,
// which this printer holds and reads, and what the printer writes there the agent reads as the
// back channel. So lpN is a symbolic link to the slave (the device rules follow a link to a
// character device), and the line discipline is made raw, so every byte passes as it is (no
// echo, no line editing, no flow control by 0x11 and 0x13, 0x04 no end of file).
//
//   TempDir devices;
//   PtyPrinter printer(devices.path(), "lp0", PjlAnswers(PjlPrinter::kConfirms));
//   ... a job writes to it ...
//   ASSERT_TRUE(printer.WaitForBytes(size));
//   EXPECT_EQ(printer.Received(), ...);
//
// Received() is every byte the agent wrote, whatever the number of times it opened the device.
// HangUp closes the master, as an unplugged printer goes: the agent's reads and writes then fail.

#ifndef KVSPL_TESTS_SUPPORT_PTY_PRINTER_H_
#define KVSPL_TESTS_SUPPORT_PTY_PRINTER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/pjl_printer.h"

namespace kvspl::test {

class PtyPrinter {
 public:
  using Answer = std::function<PjlReply(const std::string& received)>;

  // Makes the terminal and the link `name` in `device_dir` (throws when it cannot), and starts
  // reading. `answer` is asked after every read with everything received so far.
  PtyPrinter(const std::filesystem::path& device_dir, const std::string& name = "lp0",
             Answer answer = nullptr);
  // Stops reading and closes the terminal; the link stays, dangling.
  ~PtyPrinter();
  PtyPrinter(const PtyPrinter&) = delete;
  PtyPrinter& operator=(const PtyPrinter&) = delete;

  const std::filesystem::path& path() const { return link_; }

  std::string Received() const;
  // How many times the agent has let go of the device so far.
  int Closes() const;
  bool WaitForBytes(size_t count,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  bool WaitForCloses(int count,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // Writes `bytes` to the back channel, as soon as it takes them.
  void Send(const std::string& bytes);
  // The printer goes: the master is closed.
  void HangUp();

 private:
  void Run();
  void Wake();

  std::filesystem::path link_;
  Answer answer_;
  int master_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  std::string outgoing_;
  int closes_ = 0;
  bool hang_up_ = false;
  bool stop_ = false;

  std::thread reader_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_PTY_PRINTER_H_
