// ConditionLog: the line that tells a printer's condition while one of its jobs is delivered, for
// a printer whose status the agent reads (SnmpStatus, UsbPortStatus in the printer's settings).
//
// While a job waits for its printer (a write that stalls, a printer that takes no data) the job
// log says nothing until the job ends, perhaps an hour later. So each time the printer's condition
// changes during the delivery, and at its start when it is not plainly fine, one line says so:
//
//   kvsplTU: condition job=JOB7.TKT port=raw destination=192.0.2.10 printer="Office"
//     printer-state="media-empty,door-open"
//   kvsplTU: condition job=JOB7.TKT port=raw destination=192.0.2.10 printer="Office"
//     printer-state="none"
//
// (each one line; "none", as IPP says it, when the condition has cleared). The values are written
// as the job log writes them (job_log.h), the printer name and the state always quoted; the line
// closes with the job log's form marker when KVSPL_JOB_LOG_FORM is set. The job's own line at its
// end tells the condition then in its printer-state field. These lines are written whenever
// "JobLogLevel" is 1 or more: they are about jobs not yet delivered.

#ifndef KVSPL_KSPOOLER_CONDITION_LOG_H_
#define KVSPL_KSPOOLER_CONDITION_LOG_H_

#include <cstdint>
#include <string>

struct ConditionLogEntry {
  std::string ticketName;  // the job's ticket, without its directory
  uint32_t portType = 0;
  std::string destination;
  std::string printerName;
  std::string printerState;  // IPP keywords joined by ','; empty when the printer is fine
};

// The lead of every condition line, after the job log's prefix.
inline constexpr const char* kConditionLineLead = "condition ";

std::string FormatConditionLine(const ConditionLogEntry& entry, bool mark_form = false);
// Writes the line to standard error and the system log as far as "JobLogLevel" asks for it.
void WriteConditionLog(const ConditionLogEntry& entry);

#endif  // KVSPL_KSPOOLER_CONDITION_LOG_H_
