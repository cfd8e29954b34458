// The agent's settings: values under HKEY_LOCAL_MACHINE\Software\Kalvera, each read at the step
// that needs it and never written. This table is the one place that names them and their
// defaults; the code reads them through it, and `kvspl config` lists it.

#ifndef KVSPL_KSPOOLER_SETTINGS_H_
#define KVSPL_KSPOOLER_SETTINGS_H_

#include <cstdint>

// One row of the settings table. A row only describes its value: nothing here clamps or converts,
// so the code that reads a setting has to apply the limits its effect text states, such as "below
// 1: 1".
struct AgentSetting {
  enum class Kind { kBoolean, kMilliseconds, kSeconds, kNumber };
  const char16_t* name;
  // The unit of both the stored value and the fallback: 3600 under kSeconds is an hour, 1000 under
  // kMilliseconds is one second.
  Kind kind;
  int32_t fallback;    // for a boolean: 0 or 1
  const char* effect;  // one line for `kvspl config` and the docs
};

// The settings key, below HKEY_LOCAL_MACHINE.
inline constexpr const char16_t* kSettingsKeyName = u"Software\\Kalvera";

// A new setting needs its object here and its address in kAllSettings below. Nothing ties the two
// at compile time, and one missing from the list would still be readable but not shown by `kvspl
// config`.
inline constexpr AgentSetting kProcessTavoSpoolFiles{
    u"ProcessTavoSpoolFiles", AgentSetting::Kind::kBoolean, 1,
    "read at every watcher wake-up; false ends the watch and so the agent"};
// In milliseconds, unlike the waits below that count seconds: 1500 sleeps one and a half seconds.
// Here 0 means no wait, whereas for most time-outs below it means no limit.
inline constexpr AgentSetting kDelayCheckingVelloJobStatus{
    u"DelayCheckingVelloJobStatus", AgentSetting::Kind::kMilliseconds, 0,
    "sleep before a job's spooler status is first looked at; negative means no delay"};
inline constexpr AgentSetting kShowMessageForVelloInsteadOfPrinting{
    u"ShowMessageForVelloInsteadOfPrinting", AgentSetting::Kind::kBoolean, 0,
    "show the ticket's message instead of printing; both spool files are then deleted"};
// The name is a negative, so the fallback 0 means that the files are deleted. While a kept ticket
// stays unchanged in the directory, SpoolJournal keeps its entry through each rewrite, and so
// still knows that the job has ended.
inline constexpr AgentSetting kDoNotDeleteTavoSpoolFiles{
    u"DoNotDeleteTavoSpoolFiles", AgentSetting::Kind::kBoolean, 0,
    "keep a delivered job's ticket and print file"};
// Covers the cleanup at shutdown, which goes by suffix and not by job. To keep delivered files
// beyond the agent's end, both this and kDoNotDeleteTavoSpoolFiles must be 1.
inline constexpr AgentSetting kDoNotClearTavoSpoolDirectory{
    u"DoNotClearTavoSpoolDirectory", AgentSetting::Kind::kBoolean, 0,
    "keep every spool file left in the directory when the agent ends"};
inline constexpr AgentSetting kTicketReleaseTimeoutSeconds{
    u"TicketReleaseTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest wait for the driver to release a ticket; a job that reaches it sends nothing and "
    "keeps its files; 0 or negative: no limit"};
inline constexpr AgentSetting kPrintFileTimeoutSeconds{
    u"PrintFileTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest wait for a job's print file to appear and hold data; a job that reaches it sends "
    "nothing and keeps its files; 0 or negative: no limit"};
// Measures the silence between writes, not the length of the job: a driver that writes something
// every 50 minutes never reaches 3600 seconds. Unlike the two waits above, it runs while the job
// is being delivered, so part of the job may already be out when it expires.
inline constexpr AgentSetting kPrintFileStallTimeoutSeconds{
    u"PrintFileStallTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest time the driver may hold a print file being delivered without writing to it; a "
    "job that reaches it ends as a failed delivery; 0 or negative: no limit"};
inline constexpr AgentSetting kUSBDeviceOpenTimeoutSeconds{
    u"USBDeviceOpenTimeoutSeconds", AgentSetting::Kind::kSeconds, 60,
    "longest wait for a USB printer's device to open (busy, or a FIFO without reader); a job "
    "that reaches it sends nothing; 0 or negative: no limit"};
// Counts time without progress as well: a job that prints for an hour passes as long as the
// printer takes a byte at least every 600 seconds.
inline constexpr AgentSetting kUSBWriteStallTimeoutSeconds{
    u"USBWriteStallTimeoutSeconds", AgentSetting::Kind::kSeconds, 600,
    "longest time a USB printer may take no byte of a job; after it the rest of the job is read "
    "but not sent; 0 or negative: no limit"};
// Applies to each address separately: a name with three addresses that all stay silent can take 3
// x 60 = 180 seconds. Here 0 does not mean an endless wait, since the system's own limit remains.
inline constexpr AgentSetting kTcpConnectTimeoutSeconds{
    u"TcpConnectTimeoutSeconds", AgentSetting::Kind::kSeconds, 60,
    "longest wait for a network printer to accept the connection, per address of its name; "
    "0 or negative: the system's own time-out"};
inline constexpr AgentSetting kTcpStallTimeoutSeconds{
    u"TcpStallTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest time a network printer may take none of the print data waiting for it before the "
    "delivery fails; 0 or negative: no limit"};
// Takes over from kTcpStallTimeoutSeconds once the data has ended. The wait belongs to the
// delivery, because a network job has ended only when the printer has closed the connection.
inline constexpr AgentSetting kTcpCloseTimeoutSeconds{
    u"TcpCloseTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest time after the end of the data a network printer may neither acknowledge data "
    "nor close the connection before the delivery fails; 0 or negative: no limit"};
inline constexpr AgentSetting kCloudPrintFileReleaseTimeoutSeconds{
    u"CloudPrintFileReleaseTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600,
    "longest wait of a cloud job for the driver to finish writing its print file before it is "
    "packed or uploaded; a job that reaches it sends nothing and shows code 0004; 0 or "
    "negative: no limit"};
// Concerns jobs the journal holds as started but without all their data delivered. The printer may
// already have printed what it had acknowledged, so 1 risks repeated pages, while 0 risks an
// incomplete job that is not sent again.
inline constexpr AgentSetting kRestartInterruptedDeliveries{
    u"RestartInterruptedDeliveries", AgentSetting::Kind::kBoolean, 1,
    "read at start: a delivery an earlier agent began and never ended is delivered again from "
    "its start; false: it ends as failed instead"};
// The counterpart for tickets without a record of a start. 86400 seconds are 24 hours, so a ticket
// written 25 hours before the start is logged and left alone.
inline constexpr AgentSetting kUnservedTicketMaxAgeSeconds{
    u"UnservedTicketMaxAgeSeconds", AgentSetting::Kind::kSeconds, 86400,
    "read at start: a ticket found there that no agent began is served only when written at "
    "most this long ago; older ones are logged and left alone; 0 or negative: no limit"};
inline constexpr AgentSetting kSnmpTimeoutMilliseconds{
    u"SnmpTimeoutMilliseconds", AgentSetting::Kind::kMilliseconds, 1000,
    "how long one SNMP request to a printer whose SnmpStatus is on waits for its answer; "
    "below 1: 1"};
// Counts repeats, not requests: with 1 and the time-out of 1000 ms, a request goes out twice and a
// mute printer costs about two seconds. kSnmpSilentSeconds then spares the jobs of the next five
// minutes that wait.
inline constexpr AgentSetting kSnmpRetries{
    u"SnmpRetries", AgentSetting::Kind::kNumber, 1,
    "how often an unanswered SNMP request is sent again (0 to 5) before the printer counts as "
    "silent"};
inline constexpr AgentSetting kSnmpSilentSeconds{
    u"SnmpSilentSeconds", AgentSetting::Kind::kSeconds, 300,
    "how long a printer that did not answer over SNMP is not asked again; jobs meanwhile go "
    "without its status"};
inline constexpr AgentSetting kPrinterStatusPollSeconds{
    u"PrinterStatusPollSeconds", AgentSetting::Kind::kSeconds, 5,
    "how often a printer whose status is read (SnmpStatus, UsbPortStatus) is read again while a "
    "job is delivered to it; below 1: 1"};
// This wait comes after the data, and since the device-access lock is free by then, it does not
// keep the next job from the device.
inline constexpr AgentSetting kPrinterIdleWaitSeconds{
    u"PrinterIdleWaitSeconds", AgentSetting::Kind::kSeconds, 60,
    "after a job's data reached a printer read over SNMP, how long its page counter may take to "
    "settle (the printer idle) for the job's pages=; the device-access lock is not held "
    "meanwhile; 0 or negative: no page count"};
inline constexpr AgentSetting kJobLogLevel{
    u"JobLogLevel", AgentSetting::Kind::kNumber, 2,
    "which jobs get a line on standard error and in the system log when they end: 0 none, "
    "1 every job that was not delivered, 2 every job"};

// Every setting the agent reads, in the order `kvspl config` shows them.
inline constexpr const AgentSetting* kAllSettings[] = {
    &kProcessTavoSpoolFiles,
    &kDelayCheckingVelloJobStatus,
    &kShowMessageForVelloInsteadOfPrinting,
    &kDoNotDeleteTavoSpoolFiles,
    &kDoNotClearTavoSpoolDirectory,
    &kTicketReleaseTimeoutSeconds,
    &kPrintFileTimeoutSeconds,
    &kPrintFileStallTimeoutSeconds,
    &kUSBDeviceOpenTimeoutSeconds,
    &kUSBWriteStallTimeoutSeconds,
    &kTcpConnectTimeoutSeconds,
    &kTcpStallTimeoutSeconds,
    &kTcpCloseTimeoutSeconds,
    &kCloudPrintFileReleaseTimeoutSeconds,
    &kRestartInterruptedDeliveries,
    &kUnservedTicketMaxAgeSeconds,
    &kSnmpTimeoutMilliseconds,
    &kSnmpRetries,
    &kSnmpSilentSeconds,
    &kPrinterStatusPollSeconds,
    &kPrinterIdleWaitSeconds,
    &kJobLogLevel,
};

// The settings kept per printer: values under Software\Kalvera\Printers\<printer name>
// (kvutil/printer_settings.h), where the name is the ticket's printer name, read afresh for every
// job like the others. Besides these the printer's key holds its "Language" and its device
// settings ("FeatureN").
struct PrinterSetting {
  const char16_t* name;
  // Shares the agent settings' kinds, which have none for a text. Code that walks
  // kAllPrinterSettings must therefore look at textDefault before it trusts kind or fallback.
  AgentSetting::Kind kind;
  int32_t fallback;             // for a number or a boolean
  const char16_t* textDefault;  // set for a text, which has no number
  const char* effect;
};

inline constexpr PrinterSetting kSnmpStatus{
    u"SnmpStatus", AgentSetting::Kind::kBoolean, 0, nullptr,
    "read a network printer's status, page counter and condition over SNMP beside each of its "
    "jobs; off: nothing but the job is sent to it"};
// The one text among these rows: its non-null textDefault marks it as such, and kNumber and 0
// merely fill the fields.
inline constexpr PrinterSetting kSnmpCommunity{u"SnmpCommunity", AgentSetting::Kind::kNumber, 0,
                                               u"public", "the SNMP community the printer answers"};
inline constexpr PrinterSetting kSnmpVersion{u"SnmpVersion", AgentSetting::Kind::kNumber, 1,
                                             nullptr,
                                             "1 for SNMP v1, 2 for SNMP v2c; any other: v1"};
inline constexpr PrinterSetting kSnmpPort{
    u"SnmpPort", AgentSetting::Kind::kNumber, 161, nullptr,
    "the UDP port of the printer's SNMP agent (another one for a tunnel or a test agent)"};
inline constexpr PrinterSetting kSnmpDeviceIndex{
    u"SnmpDeviceIndex", AgentSetting::Kind::kNumber, 1, nullptr,
    "the printer's hrDeviceIndex in its MIB; below 1: 1"};
inline constexpr PrinterSetting kUsbPortStatus{
    u"UsbPortStatus", AgentSetting::Kind::kBoolean, 0, nullptr,
    "read a USB printer's port status (paper empty, offline, error) before, during and after "
    "each of its jobs"};
// The journal records such a job as kAwaitingPrinter, not kDataDelivered, once its data is all at
// the device, so that a later agent can tell that the printer's word was still due.
inline constexpr PrinterSetting kConfirmWithPjl{
    u"ConfirmWithPjl", AgentSetting::Kind::kBoolean, 0, nullptr,
    "raw TCP and USB: wrap each job in a printer job language job and wait after the data until "
    "the printer reports it printed (confirmed=1, pages=) or cancelled (failed)"};
// Unlike the delivery time-outs above, reaching this one does not fail the job: its data has all
// arrived, and only the confirmation is lacking.
inline constexpr PrinterSetting kPjlConfirmTimeoutSeconds{
    u"PjlConfirmTimeoutSeconds", AgentSetting::Kind::kSeconds, 3600, nullptr,
    "longest wait after the data for the printer's word on a job it is to confirm; after it the "
    "job is delivered, unconfirmed (confirmed=0); 0 or negative: no limit"};

// Every per-printer setting the agent reads, in the order `kvspl config` shows them.
inline constexpr const PrinterSetting* kAllPrinterSettings[] = {
    &kSnmpStatus,      &kSnmpCommunity, &kSnmpVersion,    &kSnmpPort,
    &kSnmpDeviceIndex, &kUsbPortStatus, &kConfirmWithPjl, &kPjlConfirmTimeoutSeconds,
};

#endif  // KVSPL_KSPOOLER_SETTINGS_H_
