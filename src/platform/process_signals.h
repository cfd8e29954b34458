// How the agent process treats signals.
//
// SIGTERM and SIGINT ask the agent to stop watching: the directory watch wakes and ends as it does
// when "ProcessTavoSpoolFiles" reads false, and the normal shutdown follows (running jobs end,
// the directory is cleared). A second signal changes nothing; the shutdown is not interrupted.
//
// SIGPIPE is ignored for the whole process: a printer or service that drops its connection must
// fail one write, never end the agent.
//
// Job threads are started with SIGTERM and SIGINT blocked (job_thread.h), so those signals reach
// the watching thread and never interrupt a job's waits.

#ifndef KVSPL_PLATFORM_PROCESS_SIGNALS_H_
#define KVSPL_PLATFORM_PROCESS_SIGNALS_H_

// Installs the above; call once, first thing in main, before any thread starts.
void InstallProcessSignalHandlers();

// True once SIGTERM or SIGINT has arrived (after InstallProcessSignalHandlers).
bool TerminationRequested();

#endif  // KVSPL_PLATFORM_PROCESS_SIGNALS_H_
