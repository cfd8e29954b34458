#include "cups/agent_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "kspooler/agent_objects.h"
#include "kspooler/job_log.h"
#include "platform/instance_mutex.h"
#include "platform/posix/object_directory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for the event lasts before the mutex is tried again.
constexpr int kRecheckMs = 500;

// Starts the agent detached; false with the reason in `error`.
bool StartAgent(const AgentPlace& place, std::string* error) {
  // The queue's own object directory, and job log lines that declare their form (job_outcome.h).
  const std::string object_dir = "KVSPL_OBJECT_DIR=";
  const std::string log_form = std::string(kJobLogFormVariable) + "=";
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    if (!text.starts_with(object_dir) && !text.starts_with(log_form)) {
      environment.emplace_back(text);
    }
  }
  environment.push_back(object_dir + place.objectDir);
  environment.push_back(log_form + std::to_string(kJobLogFormVersion));
  std::vector<char*> env_pointers;
  for (std::string& text : environment) env_pointers.push_back(text.data());
  env_pointers.push_back(nullptr);
  std::string program = place.program;
  std::string directory = place.spoolDir;
  char* argv[] = {program.data(), directory.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, place.logFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // cupsd's back and side channels (3, 4) and whatever else the backend holds: an agent that kept
  // them would hold the job's pipes open long after the job.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: CUPS ends a cancelled job by signalling the backend's process group,
  // and the agent serves the queue's later jobs too. Signals the backend ignores or catches are
  // reset to their defaults in the agent.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int result =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    *error = "cannot start " + place.program + ": " + strerror(result);
    return false;
  }
  // The agent outlives the backend; init adopts it when the backend exits. A zombie of a
  // duplicate that ended at once is reaped below, while waiting.
  return true;
}

void ReapEndedChildren() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

bool AgentRuns(const AgentPlace& place) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  const auto mutex = kvspl::CreateInstanceMutexIn(
      place.objectDir, BuildInstanceMutexName(CKString::FromFileName(place.spoolDir)), &status,
      nullptr);
  return status == InstanceMutex::Status::kAlreadyExists;
}

std::unique_ptr<NamedEvent> EnsureAgent(const AgentPlace& place, std::chrono::milliseconds timeout,
                                        std::string* error, AgentFailure* failure) {
  *failure = AgentFailure::kCannotStart;
  if (!kvspl::EnsureObjectDirectory(place.objectDir, error)) return nullptr;
  const CKString mutex_name = BuildInstanceMutexName(CKString::FromFileName(place.spoolDir));
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_ptr<NamedEvent> event;
  for (;;) {
    InstanceMutex::Status status = InstanceMutex::Status::kFailed;
    std::unique_ptr<InstanceMutex> mutex =
        kvspl::CreateInstanceMutexIn(place.objectDir, mutex_name, &status, error);
    if (status == InstanceMutex::Status::kFailed) return nullptr;
    if (status == InstanceMutex::Status::kOwned) {
      event.reset();  // this holder's last look may keep a signalled event alive
      event = kvspl::CreateNamedEventIn(place.objectDir, kReadyEventName, error);
      if (!event) return nullptr;
      mutex.reset();
      if (!StartAgent(place, error)) return nullptr;
    } else if (!event) {
      event = kvspl::CreateNamedEventIn(place.objectDir, kReadyEventName, error);
      if (!event) return nullptr;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), kRecheckMs));
    if (event->Wait(wait_ms) == NamedEvent::WaitResult::kSignalled) return event;
    ReapEndedChildren();
  }
  *failure = AgentFailure::kNotReady;
  *error = "the agent did not signal ready within " + std::to_string(timeout.count() / 1000) +
           " s (see " + place.logFile + ")";
  return nullptr;
}
