// WriterProcess: a child process that holds a file open for writing and appends to it on
// command, the way a printer driver holds a spool file while it writes it.
//
// The child keeps no descriptor of the test process but its own two pipes, so the in-use probe
// sees exactly one other holder: the child. Every call returns only once the child has done what
// it was told, so a test acts on a known state without sleeping.

#ifndef KVSPL_TESTS_SUPPORT_WRITER_PROCESS_H_
#define KVSPL_TESTS_SUPPORT_WRITER_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace kvspl::test {

class WriterProcess {
 public:
  // Opens `path` for appending (creating it when missing) in a new child process; returns once
  // the file is open. Throws when the child cannot be started or cannot open the file.
  explicit WriterProcess(const std::filesystem::path& path);
  // Closes the file if it is still open.
  ~WriterProcess();
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Appends `bytes` with one write; returns once they are in the file.
  void Append(std::string_view bytes);
  // Appends `bytes` and closes the file at once; returns once the child has exited.
  void AppendAndClose(std::string_view bytes);
  // Closes the file; returns once the child has exited, so the file is no longer held.
  void Close();

  bool holding() const { return pid_ > 0; }

 private:
  void Send(std::string_view bytes, bool close_after);
  void Reap();

  pid_t pid_ = -1;
  int commands_ = -1;  // our end of the command pipe
  int replies_ = -1;   // our end of the acknowledgement pipe
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_WRITER_PROCESS_H_
