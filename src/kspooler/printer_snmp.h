// PrinterSnmp: how one network printer is asked over SNMP, from its settings (settings.h): the
// port, community, version and device index under Printers\<name>, the time-out and retries of
// the agent's settings. The agent's watch of a printer, the CUPS backend's and `kvspl
// printer-status` ask it alike.

#ifndef KVSPL_KSPOOLER_PRINTER_SNMP_H_
#define KVSPL_KSPOOLER_PRINTER_SNMP_H_

#include <cstdint>
#include <string>

#include "base/ckstring.h"
#include "kvcoms/printer_watch.h"
#include "kvcoms/snmp_client.h"

struct PrinterSnmp {
  kvspl::SnmpTarget target;
  uint32_t deviceIndex = 1;

  // The printer `printerName` (its settings; none: the defaults) at `host`.
  static PrinterSnmp For(const CKString& printerName, const CKString& host);

  // What names the printer among a process's watches: its address and port.
  std::string Key() const;
  // One reading of it, for a watch.
  kvspl::PrinterQuery Query() const;
};

// The timing of a network printer's watch, from the agent's settings: "PrinterStatusPollSeconds",
// "PrinterIdleWaitSeconds", "SnmpSilentSeconds".
kvspl::PrinterWatchTiming NetworkWatchTiming();

#endif  // KVSPL_KSPOOLER_PRINTER_SNMP_H_
