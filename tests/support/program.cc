/*
 * Starts a child process with its standard streams on pipes, then feeds the input and gathers both
 * outputs in one poll loop, so that neither side waits forever on a full pipe. The child is reaped
 * after both outputs have ended, which yields its exit status, running time and peak memory.
 * Output of a program run through Wine has its line breaks converted last.
 */
#include "support/program.h"
#include "support/build_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/wine.h"

extern char** environ;

namespace kvspl::test {
namespace {

void ClosePipe(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& program_argv, const std::string& input) {
  const std::vector<std::string> argv = WithWineLoader(program_argv);
  // An argument count changed by WithWineLoader marks a Windows program, whose output is converted
  // at the end.
  const bool windows = argv.size() != program_argv.size();
  // A reader that has gone away must not kill the test with SIGPIPE while it writes the input.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  ProgramResult result;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends: with out[1] or err[1] still open here, the
  // reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in[0] = out[1] = err[1] = -1;
  if (spawned != 0) {
    ClosePipe(in);
    ClosePipe(out);
    ClosePipe(err);
    result.err = "cannot start " + argv[0];
    return result;
  }

  // A blocking write of a large input could stall here while the child stalls on its own full
  // output pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) ClosePipe(in);
  char buffer[65536];
  while (out[0] >= 0 || err[0] >= 0) {
    // poll ignores negative descriptors, so a pipe that ClosePipe has set to -1 drops out of the
    // set.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ClosePipe(i == 0 ? out : err);
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing gives the child its end of input; EPIPE, from a child that stopped reading, also
      // ends the feeding but not the collecting.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) ClosePipe(in);
    }
  }
  ClosePipe(in);

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (windows) {
    result.out = WithUnixLineBreaks(result.out);
    result.err = WithUnixLineBreaks(result.err);
  }
  return result;
}

std::string WithUnixLineBreaks(const std::string& text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the '\r' directly before a '\n' goes: "a\r\r\n" becomes "a\r\n", and a lone or final
    // '\r' stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  return unix_text;
}

std::string KvsplPath() {
  if (UnderWine()) return (WindowsBuildDir() / "src/tools/kvspl.exe").string();
  return BinaryPath("src/tools/kvspl");
}

std::string FaultHelperPath() {
  if (UnderWine()) return (WindowsBuildDir() / "tests/kvspl-fault-helper.exe").string();
  return BinaryPath("tests/kvspl-fault-helper");
}

}  // namespace kvspl::test
