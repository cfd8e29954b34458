/*
 * Turns stored settings into what a network printer's watch needs: the SNMP target, the query that
 * takes a reading and the timing. Numbers are forced into a usable range here, so the watch and
 * client never get the raw values.
 */
#include "kspooler/printer_snmp.h"

#include <algorithm>
#include <chrono>

#include "kspooler/printer_settings_key.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "kvcoms/printer_mib.h"

namespace {

constexpr int32_t kMostRetries = 5;

}  // namespace

PrinterSnmp PrinterSnmp::For(const CKString& printerName, const CKString& host) {
  const PrinterSettingsKey printer(printerName);
  const SettingsKey settings;
  PrinterSnmp snmp;
  snmp.target.host = host;
  // The clamp comes before the cast: 70000 becomes 65535, where the cast alone would wrap it to
  // 4464.
  snmp.target.port = static_cast<uint16_t>(std::clamp(printer.Long(kSnmpPort), 1, 65535));
  snmp.target.community = printer.Text(kSnmpCommunity).ToUtf8();
  snmp.target.version =
      printer.Long(kSnmpVersion) == 2 ? kvspl::SnmpVersion::kV2c : kvspl::SnmpVersion::kV1;
  snmp.target.timeout =
      std::chrono::milliseconds(std::max(1, settings.Long(kSnmpTimeoutMilliseconds)));
  snmp.target.retries = std::clamp(settings.Long(kSnmpRetries), 0, kMostRetries);
  // Without the lower bound, a negative index would become a huge unsigned one.
  snmp.deviceIndex = static_cast<uint32_t>(std::max(1, printer.Long(kSnmpDeviceIndex)));
  return snmp;
}

std::string PrinterSnmp::Key() const {
  return "snmp:" + target.host.ToUtf8() + ":" + std::to_string(target.port);
}

kvspl::PrinterQuery PrinterSnmp::Query() const {
  // Captures copies, so the query may outlive this object, as it must for a caller whose
  // PrinterSnmp is a local.
  return [target = target, deviceIndex = deviceIndex](bool withSupplies) {
    // A client per reading: one that went unanswered stays silent, the reading after it must
    // not be.
    kvspl::SnmpClient client(target);
    return kvspl::ReadPrinterSnapshot(client, deviceIndex, withSupplies);
  };
}

kvspl::PrinterWatchTiming NetworkWatchTiming() {
  using std::chrono::seconds;
  const SettingsKey settings;
  kvspl::PrinterWatchTiming timing;
  // Polling keeps at least one second between readings, while the two waits below may be 0.
  timing.pollInterval = seconds(std::max(1, settings.Long(kPrinterStatusPollSeconds)));
  timing.idleWait = seconds(std::max(0, settings.Long(kPrinterIdleWaitSeconds)));
  timing.silentFor = seconds(std::max(0, settings.Long(kSnmpSilentSeconds)));
  return timing;
}
