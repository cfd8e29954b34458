// RunProgram: runs a program without a shell, feeds it standard input and collects its exit
// status, standard output and standard error. The child inherits the environment (set variables
// for it with ScopedEnv).

#ifndef KVSPL_TESTS_SUPPORT_RUN_PROGRAM_H_
#define KVSPL_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <string>
#include <vector>

namespace kvspl::test {

struct ProgramResult {
  int exit_code = -1;  // -1 when the program could not be started or did not exit normally
  std::string out;
  std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_RUN_PROGRAM_H_
