// JobThread on POSIX threads: what Linux adds to the contract (job_thread_test.cc).

#include "platform/job_thread.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

unsigned ReportTerminationBlocked(void* argument) {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  *static_cast<bool*>(argument) = sigismember(&current, SIGTERM) && sigismember(&current, SIGINT);
  return 0;
}

TEST(JobThreadTest, LeavesTerminationSignalsToTheWatch) {
  bool termination_blocked = false;
  JobThread::Start(ReportTerminationBlocked, &termination_blocked).reset();  // waits for it
  EXPECT_TRUE(termination_blocked) << "job threads leave SIGTERM and SIGINT to the watch";
}

}  // namespace
}  // namespace kvspl::test
