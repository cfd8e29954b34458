// Whether another process, known only by its id, is still running: for a launcher that started
// the agent and waits for it to signal readiness, so that it can tell "not ready yet" from
// "already ended".

#ifndef KVSPL_PLATFORM_PROCESS_STATUS_H_
#define KVSPL_PLATFORM_PROCESS_STATUS_H_

#include <optional>
#include <string>
#include <vector>

// False once the process has ended, including when it is only waiting for its parent to collect
// its exit status, and when no process has that id.
bool IsProcessRunning(long pid);

// The command line of a running process (argv[0] first), or nothing when it cannot be read.
std::optional<std::vector<std::string>> ProcessArguments(long pid);

// `path` as the process `pid` would open it: a relative path is taken from its working directory.
std::string PathAsSeenByProcess(long pid, const std::string& path);

#endif  // KVSPL_PLATFORM_PROCESS_STATUS_H_
