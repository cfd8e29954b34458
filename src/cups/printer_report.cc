/*
 * Watches a network printer over SNMP beside the job and passes what it learns to cupsd through
 * Say. The constructor decides whether to ask at all and starts the watch; its readings reach
 * Told, which says changed conditions and, the first time, the supplies. Finish ends the watch,
 * says the final supplies and pages, and records in the silent file whether the printer answered,
 * which the constructor reads for the queue's next job. What was said last is kept in members, so
 * that repeats are left out.
 */
#include "cups/printer_report.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>

#include "cups/backend_report.h"
#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"
#include "kspooler/printer_snmp.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "kvcoms/printer_conditions.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kWaitingForCompletion = "cups-waiting-for-job-completed";

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// A supply's name as one item of a quoted list: the printer's text is printable ASCII already
// (kvcoms/printer_mib.h); what would end the item or the list is left out.
std::string ListItem(const std::string& name) {
  std::string item = "\"";
  // Each such character becomes a space, so Black,Toner is told as "Black Toner" and the list
  // keeps one item per supply.
  for (const char c : name) item += (c == '"' || c == '\\' || c == ',') ? ' ' : c;
  return item + "\"";
}

// Whether the queue's printer was found silent less than the silent time ago.
bool RememberedSilent(const std::string& file, seconds silentFor) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(file, error);
  if (error) return false;
  const auto age = fs::file_time_type::clock::now() - written;
  // With a silent time of 60 seconds, an age of 59 counts as silent and 60 does not. A negative
  // age, as after the clock was set back, does not count, and a silent time of 0 turns the memory
  // off.
  return age >= fs::file_time_type::duration::zero() && age < silentFor;
}

}  // namespace

// Every early return leaves watch_ null, which Finish takes as nothing to do.
PrinterReport::PrinterReport(const QueueDevice& device, const std::string& queue,
                             std::string silentFile)
    : silentFile_(std::move(silentFile)) {
  const PortType* port = FindPortType(device.portType);
  if (!device.snmp || port == nullptr || port->destination != PortDestination::kAddress) return;
  const SettingsKey settings;
  const seconds silentFor(std::max(0, settings.Long(kSnmpSilentSeconds)));
  if (RememberedSilent(silentFile_, silentFor)) return;

  const PrinterSnmp snmp =
      PrinterSnmp::For(CKString::FromUtf8(queue), CKString::FromUtf8(device.destination));
  kvspl::PrinterWatchTiming timing = NetworkWatchTiming();
  timing.silentFor = silentFor;
  // The callback holds this, so the report must stay at one address while the watch lives; the
  // deleted copy operations keep it there.
  watch_ = std::make_unique<kvspl::PrinterWatch>(
      snmp.Key(), snmp.Query(), timing,
      kvspl::PrinterWatchOptions{.countPages = true, .withSupplies = true},
      [this](const kvspl::PrinterSnapshot& reading, bool first) { Told(reading, first); });
  watch_->Start();
}

// Members are destroyed in reverse order of declaration, so watch_ goes before the members its
// callback writes; keep it declared last.
PrinterReport::~PrinterReport() = default;

void PrinterReport::Told(const kvspl::PrinterSnapshot& reading, bool first) {
  // At the first answer every condition is said, set or taken back: an earlier job's backend
  // may have set one that has cleared since.
  const kvspl::PrinterConditions before =
      first ? kvspl::kAllPrinterConditions & ~reading.conditions : conditionsTold_;
  const kvspl::PrinterConditions now = reading.conditions;
  const std::vector<std::string> set = kvspl::CupsReasons(first ? now : now & ~before);
  // With bits 0110 told and 0011 now, 0001 is set, 0100 is taken back, and the shared 0010 is not
  // said again.
  const std::vector<std::string> cleared = kvspl::CupsReasons(first ? before : before & ~now);
  if (!set.empty()) Say("STATE: +" + Joined(set));
  if (!cleared.empty()) Say("STATE: -" + Joined(cleared));
  conditionsTold_ = now;
  if (first && !reading.supplies.empty()) TellSupplies(reading.supplies);
}

void PrinterReport::TellSupplies(const std::vector<kvspl::MarkerSupply>& supplies) {
  std::vector<std::string> lines = MarkerLines(supplies);
  // The finished lines are compared, not the supplies, so a change that leaves the text the same
  // is not told again.
  if (lines == suppliesTold_) return;
  for (const std::string& line : lines) Say(line);
  suppliesTold_ = std::move(lines);
}

std::vector<std::string> PrinterReport::MarkerLines(
    const std::vector<kvspl::MarkerSupply>& supplies) {
  std::vector<std::string> colors, levels, names, types;
  for (const kvspl::MarkerSupply& supply : supplies) {
    colors.push_back(kvspl::MarkerColor(supply.colorant));
    levels.push_back(std::to_string(kvspl::MarkerLevelPercent(supply)));
    names.push_back(ListItem(kvspl::MarkerName(supply)));
    types.push_back(kvspl::MarkerTypeKeyword(supply.type));
  }
  // The four lists were filled in step, so the nth item of each is about the same supply.
  return {"ATTR: marker-colors=" + Joined(colors), "ATTR: marker-levels=" + Joined(levels),
          "ATTR: marker-names=" + Joined(names), "ATTR: marker-types=" + Joined(types)};
}

void PrinterReport::Finish(bool delivered, bool pagesTold) {
  if (!watch_) return;
  if (delivered) Say(std::string("STATE: +") + kWaitingForCompletion);
  const kvspl::PrinterWatchReport report = watch_->Finish(delivered);
  if (delivered) Say(std::string("STATE: -") + kWaitingForCompletion);
  watch_.reset();
  std::error_code ignored;
  if (!report.answered) {
    std::ofstream(silentFile_, std::ios::trunc).flush();
    // The file is left empty: its modification time is the whole memory, and the one thing
    // RememberedSilent reads.
    fs::last_write_time(silentFile_, fs::file_time_type::clock::now(), ignored);
    return;
  }
  fs::remove(silentFile_, ignored);
  if (report.last && !report.last->supplies.empty()) TellSupplies(report.last->supplies);
  if (report.pages && !pagesTold) Say("PAGE: total " + std::to_string(*report.pages));
}
