/*
 * Runs a printer watch beside one job and turns its readings into condition log lines and outcome
 * fields. The constructor used decides the source: USB port status with a device, SNMP without
 * one. Start leaves watch_ null when the printer's setting is off, and Finish then has nothing to
 * report. Otherwise Finish ends the watch and adds pages and conditions to the outcome, keeping
 * what is already there.
 */
#include "kspooler/printer_status_watch.h"

#include <chrono>
#include <utility>

#include "kspooler/printer_settings_key.h"
#include "kspooler/printer_snmp.h"
#include "kspooler/settings.h"
#include "kspooler/spool_directory.h"
#include "kvcoms/printer_conditions.h"

namespace {

// A USB device's port status costs nothing to ask for again: no silent time.
kvspl::PrinterWatchTiming UsbWatchTiming() {
  kvspl::PrinterWatchTiming timing = NetworkWatchTiming();
  timing.silentFor = std::chrono::seconds(0);
  return timing;
}

ConditionLogEntry LineFields(const JobTicket& ticket, std::string jobName) {
  ConditionLogEntry fields;
  fields.ticketName = std::move(jobName);
  fields.portType = ticket.PortType;
  fields.destination = TicketDestination(ticket).ToUtf8();
  fields.printerName = TicketPrinterName(ticket).ToUtf8();
  return fields;
}

}  // namespace

PrinterStatusWatch::PrinterStatusWatch(const JobTicket& ticket, std::string jobName)
    : printerName_(TicketPrinterName(ticket)),
      destination_(TicketDestination(ticket)),
      lineFields_(LineFields(ticket, std::move(jobName))) {}

PrinterStatusWatch::PrinterStatusWatch(const JobTicket& ticket, DeviceFile& device,
                                       std::string jobName)
    : PrinterStatusWatch(ticket, std::move(jobName)) {
  device_ = &device;
}

// watch_ is declared last and so destroyed first, while lineFields_, which its callback reads,
// still exists.
PrinterStatusWatch::~PrinterStatusWatch() = default;

void PrinterStatusWatch::Start() {
  if (started_) return;
  // Set before the settings are read, so a printer with its status off is not looked up again by
  // later calls.
  started_ = true;
  if (device_ != nullptr) {
    StartUsb();
  } else {
    StartNetwork();
  }
}

void PrinterStatusWatch::Watch(std::string key, kvspl::PrinterQuery query,
                               kvspl::PrinterWatchTiming timing,
                               kvspl::PrinterWatchOptions options) {
  watch_ = std::make_unique<kvspl::PrinterWatch>(
      std::move(key), std::move(query), timing, options,
      [this](const kvspl::PrinterSnapshot& reading, bool first) {
        // A printer that is fine at the start is no news.
        if (first && reading.conditions == 0) return;
        // Each line starts from a fresh copy, so lineFields_ keeps only the job's fixed fields.
        ConditionLogEntry line = lineFields_;
        line.printerState = kvspl::ConditionKeywords(reading.conditions);
        WriteConditionLog(line);
      });
  watch_->Start();
}

void PrinterStatusWatch::StartNetwork() {
  if (!PrinterSettingsKey(printerName_).Boolean(kSnmpStatus)) return;
  const PrinterSnmp snmp = PrinterSnmp::For(printerName_, destination_);
  Watch(snmp.Key(), snmp.Query(), NetworkWatchTiming(),
        kvspl::PrinterWatchOptions{.countPages = true});
}

void PrinterStatusWatch::StartUsb() {
  if (!PrinterSettingsKey(printerName_).Boolean(kUsbPortStatus)) return;
  DeviceFile& device = *device_;
  Watch(
      "usb:" + destination_.ToUtf8(),
      [&device](bool) -> std::optional<kvspl::PrinterSnapshot> {
        const std::optional<UsbPortStatus> status = device.PortStatus();
        // No status gives no reading at all; an empty snapshot would pass for a printer in good
        // condition.
        if (!status) return std::nullopt;
        kvspl::PrinterSnapshot snapshot;
        snapshot.conditions = kvspl::ConditionsFromPortStatus(*status);
        return snapshot;
      },
      UsbWatchTiming(), kvspl::PrinterWatchOptions{});
}

// For "spool/JOB7.PRN" the cut after the last separator leaves "JOB7.PRN", and dropping the suffix
// leaves "JOB7" for TicketNameFor. The suffix is removed by length alone, its text is not
// compared, and a shorter name is left whole.
std::string PrinterStatusWatch::TicketNameOf(const CKString& printFilePath) {
  std::u16string_view name = printFilePath.view();
  const size_t separator = name.find_last_of(u"/\\");
  if (separator != std::u16string_view::npos) name.remove_prefix(separator + 1);
  const size_t suffix = std::char_traits<char16_t>::length(kPrintFileSuffix);
  if (name.size() >= suffix) name.remove_suffix(suffix);
  return TicketNameFor(name).ToUtf8();
}

void PrinterStatusWatch::Finish(bool delivered, DeliveryOutcome& outcome) {
  Start();
  if (!watch_) return;
  const kvspl::PrinterWatchReport report = watch_->Finish(delivered);
  // With the watch gone and started_ still set, a second Finish returns early and adds nothing
  // twice.
  watch_.reset();
  // The printer's own count for the job (its job language's END) wins over a counter's difference.
  if (report.pages && !outcome.pages) outcome.pages = report.pages;
  if (!report.last || report.last->conditions == 0) return;
  // Another source (the printer's own job language) may have named conditions too.
  const kvspl::PrinterConditions known = kvspl::ParseConditionKeywords(outcome.printerState);
  std::string state = outcome.printerState;
  // Masking out the known conditions avoids duplicates: if the state holds "media-empty" and the
  // last reading has that and "toner-low", only "toner-low" is appended, after a comma. Appending
  // to the old text also keeps its order and wording.
  const std::string mine = kvspl::ConditionKeywords(report.last->conditions & ~known);
  if (!mine.empty()) state += (state.empty() ? "" : ",") + mine;
  outcome.printerState = state;
}
