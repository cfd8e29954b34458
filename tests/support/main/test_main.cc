// The main of every test program: GoogleTest's, after the process is made to end as the agent's
// does when a fault nothing handles occurs (fault_exit.h). Under Wine a test program that crashed
// would otherwise often end with exit code 0, which CTest takes for a pass.

#include <gtest/gtest.h>

#include "platform/fault_exit.h"

int main(int argc, char** argv) {
  InstallFaultExit();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
