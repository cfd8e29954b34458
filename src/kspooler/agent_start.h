// What the agent does first, before it looks at its argument, and what every program that must
// end as the agent does (a test's helper, for one) does the same way:
//
// - a stop request (SIGTERM or SIGINT; Ctrl-C, Ctrl-Break or closing the console on Windows)
//   that arrives from here on ends the watch, and the normal shutdown follows (stop_request.h);
// - a fault that nothing handles ends the process with a non-zero exit code, so a launcher can
//   tell a crash from the normal end, which is always 0 (fault_exit.h).

#ifndef KVSPL_KSPOOLER_AGENT_START_H_
#define KVSPL_KSPOOLER_AGENT_START_H_

void PrepareAgentProcess();

#endif  // KVSPL_KSPOOLER_AGENT_START_H_
