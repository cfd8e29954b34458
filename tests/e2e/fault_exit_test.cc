// A process of ours that dies of a fault nothing handles ends with a non-zero exit code, so that
// a launcher can tell a crash from the agent's normal end (0). The fault is provoked in a helper
// that starts as the agent does (tests/helpers), never in the agent.

#include <string>

#include <gtest/gtest.h>

#include "support/program.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

TEST(FaultExitTest, AFaultOnAnyThreadEndsTheProcessWithANonZeroCode) {
  for (const char* where : {"main", "job"}) {
    // Under Wine the status a Linux parent saw used to depend on which thread ended last, so
    // each case runs a few times.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(std::string(where) + ", run " + std::to_string(run));
      const ProgramResult result = RunProgram({FaultHelperPath(), where});
      EXPECT_NE(result.exit_code, 0) << result.err;
      if (UnderWine()) {
        // The low byte of 0xC0000005, and the line that says what happened and where.
        EXPECT_EQ(result.exit_code, 5) << result.err;
        EXPECT_NE(result.err.find("kvspl-fault-helper.exe: unhandled exception 0xC0000005 "
                                  "(access violation) at kvspl-fault-helper.exe+0x"),
                  std::string::npos)
            << result.err;
      }
    }
  }
}

}  // namespace
}  // namespace kvspl::test
