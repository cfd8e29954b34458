// WriteSystemLog: one line for the system's own log, where an administrator looks for what a
// service did long after its standard error has gone.
//
// On Linux the line goes to syslog(3) with the ident "kvsplTU" (and the process id) and the
// facility LOG_LPR, so journald keeps it: `journalctl -t kvsplTU`. The line is written as one
// message, whatever it holds; nothing is returned, and a system without a log daemon drops it
// silently. Safe to call from any thread.

#ifndef KVSPL_PLATFORM_SYSTEM_LOG_H_
#define KVSPL_PLATFORM_SYSTEM_LOG_H_

#include <string_view>

enum class SystemLogSeverity {
  kInfo,     // things went as they should
  kWarning,  // something did not happen that should have
};

void WriteSystemLog(SystemLogSeverity severity, std::string_view line);

#endif  // KVSPL_PLATFORM_SYSTEM_LOG_H_
