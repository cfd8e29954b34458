#include "support/message_program.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Single quotes for the shell; the paths come from our own temporary directories.
std::string Quoted(const std::filesystem::path& path) { return "'" + path.native() + "'"; }

}  // namespace

MessageProgram::MessageProgram(const std::filesystem::path& dir, bool hold)
    : script_(dir / "message-box.sh"), log_(dir / "message-box.calls") {
  if (hold) {
    gate_ = dir / "message-box.gate";
    if (mkfifo(gate_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + gate_.string());
  }
  // The record is built in a file of its own and appended with one write, so boxes shown by
  // several threads at once never interleave their records.
  std::string script =
      "#!/bin/sh\n"
      "record=" +
      Quoted(dir) +
      "/.message-box.$$\n"
      "printf '%s\\0' \"$1\" \"$2\" \"$3\" \"$$\" > \"$record\"\n"
      "cat \"$record\" >> " +
      Quoted(log_) +
      "\n"
      "rm -f \"$record\"\n";
  if (hold) script += "read line < " + Quoted(gate_) + "\n";
  script += "exit 0\n";
  WriteFile(script_, script);
  std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
}

MessageProgram::~MessageProgram() {
  // Never leave a box waiting at the gate behind.
  if (!gate_.empty() && gate_writer_ < 0) {
    gate_writer_ = open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (gate_writer_ >= 0) close(gate_writer_);
}

std::vector<MessageProgram::Call> MessageProgram::Calls() const {
  std::vector<Call> calls;
  std::ifstream in(log_, std::ios::binary);
  if (!in) return calls;
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();

  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
    fields.push_back(bytes.substr(start, end - start));
  }
  for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
    calls.push_back({fields[i], fields[i + 1], fields[i + 2], std::stoi(fields[i + 3])});
  }
  return calls;
}

bool MessageProgram::WaitForCalls(size_t count, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (Calls().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool MessageProgram::WaitUntilShowing(std::chrono::milliseconds deadline) {
  if (gate_.empty()) throw std::logic_error("MessageProgram without hold has no gate");
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Opening the write end without blocking fails with ENXIO until a box opens the read end.
  while (gate_writer_ < 0) {
    gate_writer_ = open(gate_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (gate_writer_ >= 0) break;
    if (errno != ENXIO || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void MessageProgram::Dismiss() {
  if (gate_writer_ < 0) return;
  (void)!write(gate_writer_, "\n", 1);
  close(gate_writer_);
  gate_writer_ = -1;
}

}  // namespace kvspl::test
