/*
 * Runs a child by fork and execvp, with a pipe for each standard stream. One poll loop feeds the
 * input and gathers both outputs until the outputs have ended and the input is written or given
 * up; only then is the child waited for. When a pipe or the fork fails, the result keeps its
 * default exit code.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kvspl::test {

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  ProgramResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  std::vector<char*> args;
  // The pointers refer into argv, which outlives the call; execvp takes non-const pointers and
  // needs the closing null.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // With these ends left open in the parent, the outputs would never report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }

  // A child that stops reading must not get us killed by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int to_child = in[1];
  // Without input there is nothing to wait for, so the child sees end of file at once.
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open || to_child >= 0) {
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {to_child, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (to_child >= 0 && fds[2].revents != 0) {
      const ssize_t done = write(to_child, input.data() + written, input.size() - written);
      if (done > 0) written += static_cast<size_t>(done);
      // After a lasting error, such as EPIPE from a child that closed its input, the rest counts
      // as written, so the pipe is closed and the loop can end.
      if (done < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(to_child);
        to_child = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the child from being left unreaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace kvspl::test
