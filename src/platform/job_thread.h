// JobThread: one job's thread, standing in for a thread handle from _beginthreadex.
//
// A thread runs a routine `unsigned (*)(void*)` with its argument and ends with the routine's
// result as exit code. The watcher starts one per ticket and the shutdown polls each in turn
// until it is no longer running: GetExitCodeThread answers kStillActive (259) while the routine
// runs, as the Windows call does. A thread that could not be started is a null handle, for which
// GetExitCodeThread fails.

#ifndef KVSPL_PLATFORM_JOB_THREAD_H_
#define KVSPL_PLATFORM_JOB_THREAD_H_

#include <cstdint>
#include <memory>

using JobRoutine = unsigned (*)(void* argument);

// The exit code of a thread that is still running (STILL_ACTIVE).
inline constexpr uint32_t kStillActive = 259;

class JobThread {
 public:
  // Starts `routine(argument)` at once on a new thread that never takes a stop request itself
  // (stop_request.h). Null when the thread cannot be started.
  static std::unique_ptr<JobThread> Start(JobRoutine routine, void* argument);

  // The thread's state; only Start makes one.
  struct State;
  explicit JobThread(std::unique_ptr<State> state);
  // Waits for the routine to return: destroy a JobThread only once it has ended.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // The routine's result once it has returned, kStillActive before.
  uint32_t ExitCode() const;

 private:
  std::unique_ptr<State> state_;
};

// Stores the exit code of `thread` (kStillActive while it runs) in `exit_code`; false for a null
// handle, as the call fails for a handle of 0.
bool GetExitCodeThread(const JobThread* thread, uint32_t* exit_code);

#endif  // KVSPL_PLATFORM_JOB_THREAD_H_
