#include "kspooler/condition_log.h"

#include <cstdio>
#include <cstdlib>

#include "kspooler/job_log.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "platform/system_log.h"

namespace {

std::string QuotedValue(const std::string& value) {
  // JobLogValue quotes a value that needs it; these two fields are always quoted.
  const std::string written = JobLogValue(value);
  return written.starts_with('"') ? written : "\"" + written + "\"";
}

}  // namespace

std::string FormatConditionLine(const ConditionLogEntry& entry, bool mark_form) {
  std::string line(kJobLogPrefix);
  line += kConditionLineLead;
  line += "job=" + JobLogValue(entry.ticketName);
  line += " port=" + PortName(entry.portType);
  line += " destination=" + JobLogValue(entry.destination);
  line += " printer=" + QuotedValue(entry.printerName);
  line += " printer-state=" + QuotedValue(entry.printerState.empty() ? "none" : entry.printerState);
  if (mark_form) {
    line += " ";
    line += kJobLogFormField;
    line += '=';
    line += std::to_string(kJobLogFormVersion);
  }
  return line;
}

void WriteConditionLog(const ConditionLogEntry& entry) {
  if (SettingsKey().Long(kJobLogLevel) < kJobLogUndelivered) return;
  const char* form = std::getenv(kJobLogFormVariable);
  const std::string line = FormatConditionLine(entry, form != nullptr && *form != '\0');
  const std::string withBreak = line + "\n";
  std::fwrite(withBreak.data(), 1, withBreak.size(), stderr);
  std::fflush(stderr);
  WriteSystemLog(
      entry.printerState.empty() ? SystemLogSeverity::kInfo : SystemLogSeverity::kWarning,
      std::string_view(line).substr(kJobLogPrefix.size()));
}
