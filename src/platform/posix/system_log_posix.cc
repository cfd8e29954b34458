#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/system_log.h"

void WriteSystemLog(SystemLogSeverity severity, std::string_view line) {
  // openlog keeps the pointer it is given, so the ident must outlive the process's logging.
  static constexpr const char kIdent[] = "kvsplTU";
  static std::once_flag opened;
  std::call_once(opened, [] { openlog(kIdent, LOG_PID, LOG_LPR); });
  const int priority = severity == SystemLogSeverity::kInfo ? LOG_INFO : LOG_WARNING;
  // Through "%s", so a '%' in the line is text and never a directive.
  const std::string text(line);
  syslog(LOG_LPR | priority, "%s", text.c_str());
}
