// WriteSystemLog: one line for the system's own log, where an administrator looks for what a
// service did long after its standard error has gone.
//
// On Linux the line goes to syslog(3) with the ident "kvsplTU" (and the process id) and the
// facility LOG_LPR, so journald keeps it: `journalctl -t kvsplTU`. The line is written as one
// message, whatever it holds; nothing is returned, and a system without a log daemon drops it
// silently. Safe to call from any thread.
//
// On Windows the line goes to OutputDebugStringW as "kvsplTU[PID]: TEXT" (a warning marked
// "warning: "), where DebugView or an attached debugger shows it; the caller writes the same line
// to standard error already, so it is not repeated there. The event log is not used: it wants a
// registered message file before its entries read as more than an error about a missing source.

#ifndef KVSPL_PLATFORM_SYSTEM_LOG_H_
#define KVSPL_PLATFORM_SYSTEM_LOG_H_

#include <string_view>

enum class SystemLogSeverity {
  kInfo,     // things went as they should
  kWarning,  // something did not happen that should have
};

void WriteSystemLog(SystemLogSeverity severity, std::string_view line);

#endif  // KVSPL_PLATFORM_SYSTEM_LOG_H_
