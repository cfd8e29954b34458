// Runs a program of ours (or any other) as a child process, feeds it standard input, and collects
// its output, exit status, running time and peak memory.

#ifndef KVSPL_TESTS_SUPPORT_PROGRAM_H_
#define KVSPL_TESTS_SUPPORT_PROGRAM_H_

#include <string>
#include <vector>

namespace kvspl::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program did not exit normally (a signal, or no start)
  std::string out;
  std::string err;
  double seconds = 0;    // from the start to the exit
  long max_rss_kib = 0;  // peak resident memory of the program
};

// Runs argv[0] with the arguments argv[1..], writes `input` to its standard input (then closes
// it), and waits until it has ended.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// The path of the built kvspl tool.
std::string KvsplPath();

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_PROGRAM_H_
