// What JobThread promises on both systems.

#include "platform/job_thread.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

// A routine held at a gate until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened{open.get_future().share()};
  unsigned result = 0;
};

unsigned WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->opened.wait();
  return gate->result;
}

// Asks until the thread is no longer running; the exit code then, or kStillActive after a
// minute.
uint32_t WaitForExitCode(const JobThread* thread) {
  uint32_t code = kStillActive;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (GetExitCodeThread(thread, &code) && code == kStillActive &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return code;
}

TEST(JobThreadTest, StillActiveUntilTheRoutineReturns) {
  Gate gate;
  gate.result = 7;
  auto thread = JobThread::Start(WaitAtGate, &gate);
  ASSERT_TRUE(thread);
  uint32_t code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, kStillActive);
  gate.open.set_value();
  EXPECT_EQ(WaitForExitCode(thread.get()), 7u);
  // Asked again once the thread is gone, the answer stays.
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
}

TEST(JobThreadTest, ManyThreadsEachKeepTheirOwnCode) {
  std::vector<Gate> gates(20);
  std::vector<std::unique_ptr<JobThread>> threads;
  for (size_t i = 0; i < gates.size(); ++i) {
    gates[i].result = static_cast<unsigned>(100 + i);
    threads.push_back(JobThread::Start(WaitAtGate, &gates[i]));
    ASSERT_TRUE(threads.back());
  }
  for (const auto& thread : threads) EXPECT_EQ(thread->ExitCode(), kStillActive);
  for (Gate& gate : gates) gate.open.set_value();
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(WaitForExitCode(threads[i].get()), 100 + i);
  }
}

TEST(JobThreadTest, DestroyingWaitsForTheRoutine) {
  Gate gate;
  gate.result = 1;
  auto thread = JobThread::Start(WaitAtGate, &gate);
  ASSERT_TRUE(thread);
  gate.open.set_value();
  thread.reset();  // returns only once the routine is done with `gate`
  SUCCEED();
}

TEST(JobThreadTest, NullHandleFails) {
  uint32_t code = 123;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(code, 123u);
}

}  // namespace
}  // namespace kvspl::test
