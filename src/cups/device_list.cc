/*
 * Writes the device list through cupsBackendReport: one "direct" entry for each USB printer found,
 * then one fixed "network" entry. Root is given up, where possible, before the search for printers
 * begins.
 */
#include "cups/device_list.h"

#include <cups/backend.h>

#include <cstdio>
#include <optional>
#include <string>

#include "cups/agent_user.h"
#include "cups/device_id.h"
#include "cups/device_uri.h"
#include "cups/usb_printers.h"
#include "kspooler/job_ticket.h"

namespace {

void LeaveRootForListing() {
  std::string error;
  if (!RunsAsRoot()) return;
  // The error text is dropped on purpose: a failed switch does not stop the listing.
  if (const std::optional<AgentUser> user = FindAgentUser(&error)) BecomeAgentUser(*user, &error);
}

void ReportUsbPrinter(const UsbPrinter& printer) {
  char port[16];
  // Port names count from 1 while printer.number counts from 0, so number 0 becomes USB001.
  std::snprintf(port, sizeof port, "USB%03d", printer.number + 1);
  QueueDevice device;
  device.portType = kPortTypeUsb;
  device.destination = port;
  const std::string make_and_model =
      printer.deviceId.empty() ? "Unknown" : MakeAndModel(printer.deviceId);
  // Without a usable name the entry shows the device path, so that unnamed printers can be told
  // apart.
  const std::string info =
      make_and_model == "Unknown"
          ? "USB printer " + std::string(port) + " (" + printer.path + ") via kvspl"
          : make_and_model + " (" + port + " via kvspl)";
  cupsBackendReport("direct", FormatDeviceUri(device).c_str(), make_and_model.c_str(), info.c_str(),
                    printer.deviceId.c_str(), "");
}

}  // namespace

int ListDevices() {
  LeaveRootForListing();
  for (const UsbPrinter& printer : FindUsbPrinters()) ReportUsbPrinter(printer);
  cupsBackendReport("network", "kvspl", "Unknown",
                    "Kalvera spool agent (kvspl:/raw/HOST, kvspl:/usb/USB001, "
                    "kvspl:/cloud/PRINTER?trailer=FILE)",
                    "", "");
  return CUPS_BACKEND_OK;
}
