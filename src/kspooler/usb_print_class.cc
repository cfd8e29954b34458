#include "kspooler/usb_print_class.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/ckstring.h"
#include "kspooler/print_status.h"
#include "kspooler/printer_status_watch.h"
#include "kspooler/settings_key.h"
#include "platform/device_file.h"
#include "records/usb_utilities.h"

namespace {

constexpr size_t kChunkSize = 4096;
constexpr unsigned char kEndOfJob = 0x04;
// The longest single wait for the printer to speak after the last byte.
constexpr auto kLongestListen = std::chrono::milliseconds(1000);

// The device bounds, read once per delivery; a settings key that cannot be opened gives the
// defaults.
DeviceFileBounds ReadDeviceBounds() {
  const SettingsKey settings;
  const auto seconds = [&](const AgentSetting& setting) {
    return std::chrono::milliseconds(std::chrono::seconds(settings.Long(setting)));
  };
  return {seconds(kUSBDeviceOpenTimeoutSeconds), seconds(kUSBWriteStallTimeoutSeconds)};
}

}  // namespace

int32_t CUSBPrintClass::PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                                 DeviceLock* deviceLock) {
  const DeviceLockHold hold(deviceLock);

  USBPrint port;
  if (ticket == nullptr || !port.ConnectToPort(TicketDestination(*ticket))) {
    NoteFailure("device missing");
    return kStatusFail;
  }
  const CKString interfaceName = port.GetInterfaceName();

  if (OpenSpoolFile(printFilePath) < 0) {
    NoteFailure("print file could not be opened");
    return kStatusFail;
  }
  confirmation = PjlConfirmation::ForTicket(*ticket);
  const std::unique_ptr<DeviceFile> device =
      confirmation ? DeviceFile::OpenBidirectional(interfaceName, ReadDeviceBounds())
                   : DeviceFile::Open(interfaceName, ReadDeviceBounds());
  if (!device) {
    NoteFailure("device could not be opened");
    CloseSpoolFile();
    return kStatusFail;
  }

  // Declared after the device: it reads the device until it is finished or destroyed.
  PrinterStatusWatch statusWatch(*ticket, *device,
                                 PrinterStatusWatch::TicketNameOf(spoolFilePath.text()));

  // A failed write does not change the status: a device that failed takes nothing more, and the
  // print file is still read to its end. Only the job log learns of it. A read error ends the
  // data like its end does; a driver that stopped writing without letting go ends it too, but
  // the job has then failed: the printer got part of a document.
  const auto write = [&](const void* bytes, size_t count, bool printData) {
    if (device->Write(bytes, count)) {
      if (printData) NoteSent(count);
    } else {
      NoteFailure("device stopped taking data after " + std::to_string(outcome.bytesSent) +
                  " bytes");
    }
  };
  write(&kEndOfJob, 1, false);
  statusWatch.Start();
  if (confirmation) write(confirmation->header().data(), confirmation->header().size(), false);
  std::array<unsigned char, kChunkSize> chunk;
  for (;;) {
    const int count = ReadSpoolFile(chunk.data(), chunk.size());
    if (count < 0) NoteReadFailure();
    if (count <= 0) break;
    write(chunk.data(), static_cast<size_t>(count), true);
    if (confirmation) ListenBack(*device, std::chrono::milliseconds(0));
  }
  if (confirmation) {
    write(confirmation->trailer().data(), confirmation->trailer().size(), false);
  }
  if (ticket->SendEndOfJobByte != 0) write(&kEndOfJob, 1, false);
  if (confirmation && outcome.cause.empty()) AwaitPrinter(*device);

  statusWatch.Finish(outcome.cause.empty() && !StallBoundReached(), outcome);
  device->Close();
  CloseSpoolFile();
  // Last: the printer's own page count wins over any other.
  if (confirmation) confirmation->Conclude(outcome);
  return StallBoundReached() ? kStatusFail : kStatusOk;
}

bool CUSBPrintClass::ListenBack(DeviceFile& device, std::chrono::milliseconds wait) {
  std::array<char, kChunkSize> heard;
  const int count = device.ReadBack(heard.data(), heard.size(), wait);
  if (count > 0) confirmation->Feed(std::string_view(heard.data(), static_cast<size_t>(count)));
  return count >= 0;
}

void CUSBPrintClass::AwaitPrinter(DeviceFile& device) {
  // Every byte is at the device; the printer's word on the job is what is left.
  outcome.awaitingPrinter = true;
  NoteDataDelivered();
  const auto bound = confirmation->bound();
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!confirmation->Settled()) {
    auto wait = kLongestListen;
    if (bound.count() > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      wait = std::min(wait, left);
    }
    if (!ListenBack(device, wait)) return;
  }
}

void CUSBPrintClass::DataEnded(std::chrono::steady_clock::time_point /*pauseEnd*/) {
  // Writes are done one at a time, so the last chunk is at the device by now, unless a write
  // failed and the rest went nowhere. A confirmed job's trailer is still to come: AwaitPrinter
  // tells then.
  if (outcome.cause.empty() && !confirmation) NoteDataDelivered();
}
