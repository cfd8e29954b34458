// kvspl wait-ready [--timeout S] [--pid PID]: waits until an agent is watching its spool
// directory, that is until the ready event of the object directory (KVSPL_OBJECT_DIR, as the
// agent finds it) is signalled. Exit 0 once it is; 1 when the time-out passes first, when the
// agent PID (the one the launcher started) has ended first, or when it cannot wait at all. PID is
// a process id of the system kvspl runs on: under Wine, that of a Windows process, which a Linux
// shell's $! is not (no such process: exit 1 at once).
//
// The event is shared by every agent of the object directory and never reset while one of them
// holds it, so a launcher that starts a second agent while another runs learns nothing new here.

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kspooler/agent_objects.h"
#include "platform/deadline.h"
#include "platform/named_event.h"
#include "platform/process_status.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

constexpr int kTimedOut = 1;
constexpr int kAgentEnded = 1;
constexpr int kCannotWait = 1;

// How often the agent named by --pid is looked at. The event itself wakes the waiter at once;
// only an agent that ends without signalling is noticed this late.
constexpr int kPidCheckMs = 100;
// How long a process that still shows as running but has no command line any more is looked at
// before it is taken as it is (one whose command line cannot be read).
constexpr auto kEndingBound = std::chrono::seconds(5);

// The event is signalled even by an agent whose directory cannot be watched, which then ends at
// once, and it stays signalled while any other agent holds it. So with --pid a signalled event is
// checked against the agent named: 0 when it runs and its directory is one, else kAgentEnded.
int ConfirmAgent(long pid) {
  const auto ended = [pid] {
    std::fprintf(stderr,
                 "kvspl: the agent (process %ld) has ended without watching: its own message says "
                 "why, and without one another agent already serves that directory\n",
                 pid);
    return kAgentEnded;
  };
  if (!IsProcessRunning(pid)) return ended();
  // An agent that ends at once may be ending right now: its command line goes first, and the
  // process shows as ended only a moment later (on a busy machine, many moments). Look again
  // until one of the two is known, for a bounded while.
  auto arguments = ProcessArguments(pid);
  const auto give_up = std::chrono::steady_clock::now() + kEndingBound;
  while (!arguments && std::chrono::steady_clock::now() < give_up) {
    if (!IsProcessRunning(pid)) return ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPidCheckMs / 10));
    arguments = ProcessArguments(pid);
  }
  if (!arguments && !IsProcessRunning(pid)) return ended();
  // Only the agent's own command line names its directory; a wrapper's (a shell's) does not.
  if (arguments && arguments->size() == 2 &&
      std::filesystem::path((*arguments)[0]).stem() == "kvsplTU") {  // kvsplTU.exe on Windows
    const std::string& directory = (*arguments)[1];
    std::error_code ignored;
    if (!std::filesystem::is_directory(PathAsSeenByProcess(pid, directory), ignored)) {
      std::fprintf(stderr, "kvspl: the agent (process %ld) cannot watch %s: not a directory\n", pid,
                   directory.c_str());
      return kAgentEnded;
    }
  }
  return 0;
}

int WaitReady(double seconds, long pid) {
  const double limit_ms = std::min(std::ceil(seconds * 1000.0), static_cast<double>(INT_MAX));
  const Deadline deadline =
      seconds < 0 ? Deadline::Never()
                  : Deadline::In(std::chrono::milliseconds(static_cast<int64_t>(limit_ms)));
  auto timed_out = [&] {
    std::fprintf(stderr, "kvspl: no agent signalled ready within %g s\n", seconds);
    return kTimedOut;
  };

  std::string error;
  // The launcher becomes a holder of the event: an agent that starts later opens this very
  // event and signals it.
  const auto event = NamedEvent::OpenForWaiting(kReadyEventName, deadline.RemainingMs(), &error);
  if (!event) {
    if (deadline.Passed()) return timed_out();
    std::fprintf(stderr, "kvspl: cannot open the ready event: %s\n", error.c_str());
    return kCannotWait;
  }
  for (;;) {
    // Without a process to watch, one wait to the end; with one, short waits between looks at it.
    int slice = deadline.RemainingMs();
    if (pid > 0 && (slice < 0 || slice > kPidCheckMs)) slice = kPidCheckMs;
    switch (event->Wait(slice)) {
      case NamedEvent::WaitResult::kSignalled:
        return pid > 0 ? ConfirmAgent(pid) : 0;
      case NamedEvent::WaitResult::kTimedOut:
        break;
      case NamedEvent::WaitResult::kFailed:
        std::fprintf(stderr, "kvspl: cannot wait for the ready event\n");
        return kCannotWait;
    }
    if (pid > 0 && !IsProcessRunning(pid)) return ConfirmAgent(pid);
    if (deadline.Passed()) return timed_out();
  }
}

}  // namespace

void AddWaitReadyCommand(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "wait-ready",
      "Wait until an agent watches its directory (exit 0), or the time-out passes or the agent "
      "ends (exit 1)");
  auto seconds = std::make_shared<double>(-1);
  auto pid = std::make_shared<long>(0);
  command->add_option("--timeout", *seconds, "Seconds to wait at most (default: no limit)")
      ->check(NotNegative());
  command
      ->add_option("--pid", *pid,
                   "The agent's process id as its own system numbers it ($! of the shell that "
                   "started it on Linux; under Wine a Linux shell's $! is not the Windows id): "
                   "stop waiting when it has ended")
      ->check(CLI::Range(1L, 4194304L));  // the largest pid_max Linux allows
  command->callback([seconds, pid, &exit_code] { exit_code = WaitReady(*seconds, *pid); });
}

}  // namespace kvspl::tools
