#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/job_thread.h"

struct JobThread::State {
  std::atomic<bool> finished{false};
  std::atomic<uint32_t> exit_code{kStillActive};
  std::thread thread;
};

namespace {

// Blocks SIGTERM and SIGINT in this thread for one scope; a thread started meanwhile inherits
// the blocked set.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

}  // namespace

JobThread::JobThread(std::unique_ptr<State> state) : state_(std::move(state)) {}

JobThread::~JobThread() {
  if (state_ && state_->thread.joinable()) state_->thread.join();
}

uint32_t JobThread::ExitCode() const {
  return state_->finished.load() ? state_->exit_code.load() : kStillActive;
}

std::unique_ptr<JobThread> JobThread::Start(JobRoutine routine, void* argument) {
  try {
    // The handle exists before the thread does, so nothing can fail once the thread runs.
    auto handle = std::make_unique<JobThread>(std::make_unique<State>());
    State* state = handle->state_.get();  // lives as long as the handle, which joins the thread
    TerminationSignalsBlocked blocked;
    state->thread = std::thread([state, routine, argument] {
      state->exit_code.store(routine(argument));
      state->finished.store(true);
    });
    return handle;
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool GetExitCodeThread(const JobThread* thread, uint32_t* exit_code) {
  if (thread == nullptr) return false;
  *exit_code = thread->ExitCode();
  return true;
}
