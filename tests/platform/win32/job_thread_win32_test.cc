// JobThread on Windows threads: what Windows adds to the contract (job_thread_test.cc).

#include "platform/job_thread.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/win32_test_files.h"

namespace kvspl::test {
namespace {

// A routine held at a gate until the test opens it.
struct Gate {
  TestHandle open{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  unsigned result = 0;
};

unsigned WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  WaitForSingleObject(gate->open.get(), INFINITE);
  return gate->result;
}

// Asks until the thread is no longer running; the exit code then, or kStillActive after a
// minute.
uint32_t WaitForExitCode(const JobThread* thread) {
  uint32_t code = kStillActive;
  for (int i = 0; i < 6000 && GetExitCodeThread(thread, &code) && code == kStillActive; ++i) {
    Sleep(10);
  }
  return code;
}

TEST(JobThreadWin32Test, StillActiveIsTheSystemsCode) {
  EXPECT_EQ(kStillActive, static_cast<uint32_t>(STILL_ACTIVE));
}

TEST(JobThreadWin32Test, HandlesAreClosedAsThreadsFinish) {
  std::vector<Gate> gates(20);
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  if (before == 0) GTEST_SKIP() << "this system does not count handles (Wine answers 0)";
  std::vector<std::unique_ptr<JobThread>> threads;
  for (Gate& gate : gates) {
    threads.push_back(JobThread::Start(WaitAtGate, &gate));
    ASSERT_TRUE(threads.back());
  }
  DWORD running = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &running));
  EXPECT_GE(running, before + 20) << "one handle per running thread";
  for (Gate& gate : gates) SetEvent(gate.open.get());
  for (const auto& thread : threads) EXPECT_EQ(WaitForExitCode(thread.get()), 0u);
  // The objects are still there, as the watcher keeps them until its shutdown; their handles
  // are not.
  DWORD finished = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &finished));
  EXPECT_LE(finished, before + 2);
}

}  // namespace
}  // namespace kvspl::test
