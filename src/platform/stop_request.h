// How the agent process is asked to stop.
//
// An operator's request to stop (SIGTERM or SIGINT on Linux; Ctrl-C, Ctrl-Break or closing the
// console on Windows) ends the directory watch as "ProcessTavoSpoolFiles" switched off does: the
// watch wakes with kStopRequested and the normal shutdown follows (jobs are waited for and the
// directory is cleared). A second request changes nothing; the shutdown is not interrupted.
//
// Job threads never take such a request themselves (job_thread.h): it reaches the watching thread,
// and a printer or service that drops its connection never ends the process (on Linux SIGPIPE is
// ignored for the whole process).

#ifndef KVSPL_PLATFORM_STOP_REQUEST_H_
#define KVSPL_PLATFORM_STOP_REQUEST_H_

// Installs the handlers; called once at start, before any job thread exists.
void InstallStopRequestHandlers();

// True once a stop has been requested (after InstallStopRequestHandlers).
bool StopRequested();

#endif  // KVSPL_PLATFORM_STOP_REQUEST_H_
