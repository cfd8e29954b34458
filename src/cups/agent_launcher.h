// AgentLauncher: makes sure an agent watches one spool directory, as a printer driver does before
// it writes a job.
//
// Every queue gets its own object directory for the agent's named objects (the instance mutex and
// the ready event). The ready event is shared by every agent of an object directory and never
// reset, so with one directory per queue "signalled" means "this queue's agent watches", where a
// shared one would already be signalled by another queue's agent.
//
// EnsureAgent:
//   - takes the agent's instance mutex itself for a moment: when it gets it, no agent runs (and
//     none can start meanwhile); it opens the ready event, which is then fresh (an agent closes
//     the event before its mutex), lets the mutex go and starts the agent in a session of its own
//     (setsid), so that CUPS stopping the backend's process group leaves it alone, with standard
//     error appended to the log file;
//   - otherwise an agent runs: it waits for the event;
//   - while it waits it tries the mutex again now and then, so an agent that was shutting down
//     when the backend looked is replaced.
// The backend holds the event until the job has ended, so it stays the same object throughout.

#ifndef KVSPL_CUPS_AGENT_LAUNCHER_H_
#define KVSPL_CUPS_AGENT_LAUNCHER_H_

#include <chrono>
#include <memory>
#include <string>

#include "platform/named_event.h"

struct AgentPlace {
  std::string program;    // the kvsplTU program
  std::string spoolDir;   // ends with '/'
  std::string objectDir;  // the queue's own object directory
  std::string logFile;    // the agent's standard output and error are appended here
};

// Why EnsureAgent gave no event: the set-up cannot work (the object directory or its files cannot
// be used, the program cannot be started), which no retry mends; or an agent was started or runs
// but did not signal ready in time, which a later try may find done.
enum class AgentFailure { kCannotStart, kNotReady };

// Returns the ready event, signalled, once an agent watches `place.spoolDir`; null with the
// reason in `error` and its kind in `failure` when none did within `timeout`.
std::unique_ptr<NamedEvent> EnsureAgent(const AgentPlace& place, std::chrono::milliseconds timeout,
                                        std::string* error, AgentFailure* failure);

// Whether an agent holds the instance mutex of `place.spoolDir` right now.
bool AgentRuns(const AgentPlace& place);

#endif  // KVSPL_CUPS_AGENT_LAUNCHER_H_
