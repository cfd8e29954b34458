// Winsock's start-up, done once for the whole process by whichever part needs sockets first.
//
// Winsock must be started (WSAStartup) before any socket or resolver call. The session is never
// ended: the agent uses sockets until it exits, and a WSACleanup while another thread still
// resolves a name would break that call.

#ifndef KVSPL_PLATFORM_WIN32_WINSOCK_SESSION_H_
#define KVSPL_PLATFORM_WIN32_WINSOCK_SESSION_H_

namespace kvspl::win32 {

// True when Winsock 2.2 is started and usable. Thread-safe; the start-up runs once.
bool WinsockReady();

}  // namespace kvspl::win32

#endif  // KVSPL_PLATFORM_WIN32_WINSOCK_SESSION_H_
