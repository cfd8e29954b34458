#include "platform/job_thread.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

struct Gate {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  bool termination_blocked = false;
};

unsigned WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  gate->termination_blocked = sigismember(&current, SIGTERM) && sigismember(&current, SIGINT);
  gate->released.wait();
  return 7;
}

TEST(JobThreadTest, StillActiveUntilTheRoutineReturns) {
  Gate gate;
  auto thread = JobThread::Start(WaitAtGate, &gate);
  ASSERT_TRUE(thread);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, kStillActive);

  gate.release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (GetExitCodeThread(thread.get(), &code) && code == kStillActive &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(gate.termination_blocked) << "job threads leave SIGTERM and SIGINT to the watch";
}

TEST(JobThreadTest, NullHandleFails) {
  uint32_t code = 123;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(code, 123u);
}

}  // namespace
}  // namespace kvspl::test
