// PrinterStatusWatch: what the agent learns from a printer itself while it delivers one of its
// jobs, for a printer whose settings ask for it (settings.h): a network printer's SNMP status
// (SnmpStatus) and a USB printer's port status (UsbPortStatus). With both off, as they are by
// default, nothing is made and the printer sees nothing but its job.
//
// The watch (kvcoms/printer_watch.h) reads the printer beside the delivery, never before it: the
// transport makes one for every job, which costs nothing, and starts it once the first bytes of
// the job are on their way; only then are the printer's settings read, so with the status off the
// job goes exactly as it would without. The first reading runs on a thread of its own while the
// job streams, and the printer is read again every "PrinterStatusPollSeconds". Each change of the
// printer's condition during the delivery (and its condition at the start, when not plainly fine)
// becomes a condition line of the job log (condition_log.h). Finish takes the last reading: for a
// network printer that took the whole job, it waits up to "PrinterIdleWaitSeconds" for the page
// counter to settle, and the difference becomes the job's pages; the transport calls it once the
// device-access lock is released (CPrintClass::AfterDelivery), so no other job waits for it. The
// condition at the end goes into the outcome's printerState when it is not plainly fine.
//
// SNMP's bounds come from "SnmpTimeoutMilliseconds", "SnmpRetries" and "SnmpSilentSeconds"; the
// printer's address is the ticket's Destination, its port, community, version and device index
// come from its settings.

#ifndef KVSPL_KSPOOLER_PRINTER_STATUS_WATCH_H_
#define KVSPL_KSPOOLER_PRINTER_STATUS_WATCH_H_

#include <memory>
#include <string>

#include "kspooler/condition_log.h"
#include "kspooler/job_ticket.h"
#include "kspooler/print_class.h"
#include "kvcoms/printer_watch.h"
#include "platform/device_file.h"

class PrinterStatusWatch {
 public:
  // The watch of the job's network printer (the ticket's Destination, over SNMP).
  // `jobName` is the job's ticket name, for the condition lines.
  PrinterStatusWatch(const JobTicket& ticket, std::string jobName);
  // The watch of a USB printer's port status; `device` is read from the watch's thread and must
  // stay open until Finish.
  PrinterStatusWatch(const JobTicket& ticket, DeviceFile& device, std::string jobName);
  ~PrinterStatusWatch();
  PrinterStatusWatch(const PrinterStatusWatch&) = delete;
  PrinterStatusWatch& operator=(const PrinterStatusWatch&) = delete;

  // The ticket's name for the print file at `printFilePath` ("JOB7.TKT" for ".../JOB7.PRN").
  static std::string TicketNameOf(const CKString& printFilePath);

  // Reads the printer's settings and, where they ask for it, starts the readings. Later calls
  // do nothing.
  void Start();

  // Ends the watch; `delivered`: the device took the whole job. The pages and the condition at
  // the end go into `outcome`. A watch never started (no byte went out) starts now, so the
  // printer's condition is still read.
  void Finish(bool delivered, DeliveryOutcome& outcome);

 private:
  void StartNetwork();
  void StartUsb();
  void Watch(std::string key, kvspl::PrinterQuery query, kvspl::PrinterWatchTiming timing,
             kvspl::PrinterWatchOptions options);

  CKString printerName_;
  CKString destination_;
  DeviceFile* device_ = nullptr;  // a USB printer's
  ConditionLogEntry lineFields_;
  bool started_ = false;
  std::unique_ptr<kvspl::PrinterWatch> watch_;  // null while not started, or status off
};

#endif  // KVSPL_KSPOOLER_PRINTER_STATUS_WATCH_H_
