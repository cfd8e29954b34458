// The completion ports that a stop request wakes (stop_request.h, directory_watch.h).
//
// Every open DirectoryWatch registers its I/O completion port here; the console control handler
// runs on a thread of its own that the system starts, and posts one completion with key
// kStopCompletionKey to every registered port, so a watch blocked in GetQueuedCompletionStatus
// wakes at once. A port registered after the request gets its completion when it registers, so a
// watch opened during the shutdown stops as well. The list is guarded by a mutex: the handler's
// thread and the watching thread meet here.

#ifndef KVSPL_PLATFORM_WIN32_STOP_PORT_H_
#define KVSPL_PLATFORM_WIN32_STOP_PORT_H_

#include "platform/win32/kernel_handle.h"

namespace kvspl::win32 {

// The completion key of a stop completion; a watch's directory uses kChangeCompletionKey.
inline constexpr ULONG_PTR kChangeCompletionKey = 0;
inline constexpr ULONG_PTR kStopCompletionKey = 1;

void RegisterStopPort(HANDLE port);
// After this returns no stop completion is posted to `port` any more, so it may be closed.
void UnregisterStopPort(HANDLE port);

// What the console control handler does for `control` (CTRL_C_EVENT, ...): for the events that
// ask the process to stop, sets the flag StopRequested reads and wakes every registered port,
// and returns TRUE; for others returns FALSE, so the next handler (the system's) runs. Kept
// apart from the handler so that tests can raise a request where the console cannot.
// A closing console ends the process once the handler returns, so for CTRL_CLOSE_EVENT this does
// not return: the process ends when the shutdown that the request started has finished, or when
// the system's own grace period ends.
BOOL HandleConsoleControl(DWORD control);

}  // namespace kvspl::win32

#endif  // KVSPL_PLATFORM_WIN32_STOP_PORT_H_
