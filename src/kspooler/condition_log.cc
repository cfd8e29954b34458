/*
 * Builds the line for a printer's condition during a delivery and writes it through the job log's
 * own writer, if the log level allows. The log's prefix and quoting are reused, so its lines share
 * one format.
 */
#include "kspooler/condition_log.h"

#include "kspooler/job_log.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"

std::string FormatConditionLine(const ConditionLogEntry& entry, bool mark_form) {
  std::string line(kJobLogPrefix);
  line += kConditionLineLead;
  line += "job=" + JobLogValue(entry.ticketName);
  line += " port=" + PortName(entry.portType);
  line += " destination=" + JobLogValue(entry.destination);
  line += " printer=" + JobLogQuoted(entry.printerName);
  line +=
      " printer-state=" + JobLogQuoted(entry.printerState.empty() ? "none" : entry.printerState);
  // The mark goes on last because it closes the line.
  if (mark_form) AppendJobLogFormMark(line);
  return line;
}

void WriteConditionLog(const ConditionLogEntry& entry) {
  if (SettingsKey().Long(kJobLogLevel) < kJobLogUndelivered) return;
  WriteJobLogLine(FormatConditionLine(entry, IsJobLogFormAsked()), !entry.printerState.empty());
}
