// run_measured: runs a program to its end and tells what it cost, for bench/tcp_stream.py.
//
//   run_measured OUTPUT PROGRAM [ARGUMENTS...]
//
// Writes "STATUS CPU_SECONDS PEAK_KIB" to OUTPUT: the exit status (128 + the signal when it was
// killed), user + system time in microseconds' precision, and the peak resident set. /usr/bin/time
// tells CPU time in hundredths only, too coarse for a sender that needs 0.1 s; a child of the
// Python script itself would count the script's memory as its peak.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 1;
  }
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "%d %.6f %ld\n", code, cpu, usage.ru_maxrss);
  std::fclose(out);
  return 0;
}
