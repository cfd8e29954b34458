#include "platform/job_thread.h"

#include "platform/win32/lean_windows.h"
// _beginthreadex
#include <process.h>

#include <mutex>

#include "platform/win32/kernel_handle.h"

// The thread's handle stays open while the routine runs and is closed by the first question
// that finds the thread ended, so a long-running agent does not gather the handles of finished
// jobs; the exit code is kept from then on.
struct JobThread::State {
  JobRoutine routine = nullptr;
  void* argument = nullptr;
  mutable std::mutex mutex;
  kvspl::win32::KernelHandle handle;  // guarded by mutex; empty once the thread ended
  uint32_t exit_code = kStillActive;
};

namespace {

unsigned __stdcall RunJob(void* state) {
  auto* job = static_cast<JobThread::State*>(state);
  return job->routine(job->argument);
}

// Closes the handle if the thread has ended, keeping its exit code. Called with the mutex held.
void CollectIfEnded(JobThread::State* state) {
  if (!state->handle.valid()) return;
  // The thread's own end, not its exit code, decides: a routine may return 259 too.
  if (WaitForSingleObject(state->handle.get(), 0) != WAIT_OBJECT_0) return;
  DWORD code = kStillActive;
  if (::GetExitCodeThread(state->handle.get(), &code)) state->exit_code = code;
  state->handle.reset();
}

}  // namespace

JobThread::JobThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

JobThread::~JobThread() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->handle.valid()) return;
  WaitForSingleObject(state_->handle.get(), INFINITE);
  state_->handle.reset();
}

uint32_t JobThread::ExitCode() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  CollectIfEnded(state_.get());
  return state_->handle.valid() ? kStillActive : state_->exit_code;
}

std::unique_ptr<JobThread> JobThread::Start(JobRoutine routine, void* argument) {
  try {
    // The handle exists before the thread does, so nothing can fail once the thread runs.
    auto state = std::make_unique<State>();
    state->routine = routine;
    state->argument = argument;
    auto thread = std::make_unique<JobThread>(std::move(state));
    State* shared = thread->state_.get();  // lives as long as `thread`, which waits for the end
    std::lock_guard<std::mutex> lock(shared->mutex);
    // _beginthreadex rather than CreateThread: the routine may use the C run-time. Ctrl-C and
    // the like reach a thread of the system's own, never a job thread.
    const uintptr_t handle = _beginthreadex(nullptr, 0, RunJob, shared, 0, nullptr);
    if (handle == 0) return nullptr;
    shared->handle.reset(reinterpret_cast<HANDLE>(handle));
    return thread;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool GetExitCodeThread(const JobThread* thread, uint32_t* exit_code) {
  if (thread == nullptr) return false;
  *exit_code = thread->ExitCode();
  return true;
}
