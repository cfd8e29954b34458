// kvspl-fault-helper WHERE: starts as the agent does (agent_start.h), starts job threads that keep
// busy, and then dies of an access violation on the thread WHERE names: "main" (the thread that
// runs the watch in the agent) or "job" (a job thread). The tests of how a crash ends a process
// run it, so that no fault has to be provoked in the agent itself. Never installed.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kspooler/agent_start.h"
#include "platform/job_thread.h"

namespace {

constexpr int kBusyJobs = 3;

void Fault() {
  // An address the compiler cannot know to be null, so the write is made as written.
  volatile std::uintptr_t nowhere = 0;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

unsigned BusyJob(void*) {
  volatile uint64_t spins = 0;
  for (;;) spins = spins + 1;
  return 0;
}

unsigned FaultingJob(void*) {
  Fault();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareAgentProcess();
  const bool on_job_thread = argc == 2 && std::strcmp(argv[1], "job") == 0;
  if (argc != 2 || (!on_job_thread && std::strcmp(argv[1], "main") != 0)) {
    std::fputs("usage: kvspl-fault-helper main|job\n", stderr);
    return 2;
  }
  std::vector<std::unique_ptr<JobThread>> jobs;
  for (int i = 0; i < kBusyJobs; ++i) jobs.push_back(JobThread::Start(BusyJob, nullptr));
  if (on_job_thread) {
    jobs.push_back(JobThread::Start(FaultingJob, nullptr));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Fault();
  return 0;
}
