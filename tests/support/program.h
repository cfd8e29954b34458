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
// it), and waits until it has ended. An .exe runs under Wine (support/wine.h).
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

// The path of the built kvspl tool (kvspl.exe in Wine mode, see support/wine.h).
std::string KvsplPath();

// The path of the built kvspl-fault-helper (tests/helpers; the .exe in Wine mode).
std::string FaultHelperPath();

// The text with every "\r\n" turned into "\n": what a Windows program writes in text mode, as a
// Linux program would have written it. RunProgram and ChildProcess apply it to the output of
// Windows programs.
std::string WithUnixLineBreaks(const std::string& text);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_PROGRAM_H_
