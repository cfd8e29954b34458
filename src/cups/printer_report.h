// PrinterReport: what the backend itself learns from a network printer over SNMP while its job
// runs, and tells cupsd, as CUPS's own socket backend does.
//
// The agent sends the job; beside it, the backend asks the printer (kvcoms/printer_watch.h). It
// does so itself, rather than have the agent ask, because only the backend talks to cupsd while
// the job runs (the live STATE: lines and the supplies fit no job log line), because one agent
// serves every later job of the queue and would keep an option of the URI from when it started,
// and because the registry is the administrator's, not the backend's to write. So the agent's
// own SNMP ("SnmpStatus") stays off for the backend's queues unless the administrator turns it
// on; the backend's is on for every kvspl:/raw/ queue whose URI does not say snmp=false.
//
// It tells cupsd:
//   - "STATE: +reason,..." and "STATE: -reason,..." (kvcoms/printer_conditions.h, with CUPS's
//     -report, -warning and -error suffixes): at the first answer every condition the printer
//     reports is set and every other one taken back (an earlier job's backend may have set it),
//     then each change while the job runs;
//   - "ATTR: marker-colors=", "marker-levels=", "marker-names=", "marker-types=" for the
//     supplies, at the first answer and again at the end when they changed;
//   - "PAGE: total N" with the job's pages, after waiting (with "STATE:
//     +cups-waiting-for-job-completed" meanwhile) for the page counter to settle.
//
// The printer's port, community, version and device index are its settings under
// Printers\<queue> (kspooler/settings.h), the bounds the agent's SNMP settings. A printer that
// did not answer is remembered as silent in the file QUEUE.snmp-silent of the state directory
// for "SnmpSilentSeconds", so the queue's next jobs do not ask it, and wait for nothing at their
// end; an answer removes the file.

#ifndef KVSPL_CUPS_PRINTER_REPORT_H_
#define KVSPL_CUPS_PRINTER_REPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cups/device_uri.h"
#include "kvcoms/printer_conditions.h"
#include "kvcoms/printer_watch.h"

class PrinterReport {
 public:
  // Starts the watch of `device`'s printer for the queue `queue`, whose silent-memory file is
  // `silentFile`; does nothing for a device that is no network printer or has SNMP off.
  PrinterReport(const QueueDevice& device, const std::string& queue, std::string silentFile);
  ~PrinterReport();
  PrinterReport(const PrinterReport&) = delete;
  PrinterReport& operator=(const PrinterReport&) = delete;

  // The job has ended; `delivered`: the printer took it whole. Says the last condition, the
  // supplies and the pages the counter grew by, unless `pagesTold`: the printer's own count for
  // the job (its job language's end-of-job report) went to CUPS already and wins.
  void Finish(bool delivered, bool pagesTold);

  // The ATTR: lines for `supplies` (one per attribute), as cupsd reads them.
  static std::vector<std::string> MarkerLines(const std::vector<kvspl::MarkerSupply>& supplies);

 private:
  void Told(const kvspl::PrinterSnapshot& reading, bool first);
  void TellSupplies(const std::vector<kvspl::MarkerSupply>& supplies);

  std::string silentFile_;
  kvspl::PrinterConditions conditionsTold_ = 0;
  std::vector<std::string> suppliesTold_;
  std::unique_ptr<kvspl::PrinterWatch> watch_;
};

#endif  // KVSPL_CUPS_PRINTER_REPORT_H_
