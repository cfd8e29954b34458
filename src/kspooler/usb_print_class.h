// CUSBPrintClass: delivers a job to a printer attached through USB.
//
// The ticket's Destination is the printer's USB port name ("USB001"); USBPrint connects to that
// port and names its device interface, which the transport opens for writing (DeviceFile) and
// writes: one byte 0x04 on its own, then the print file as the follower delivers it, in chunks
// of up to 4096 bytes, and, when the ticket's SendEndOfJobByte is set, one more 0x04.
//
// Results: kStatusFail when the port does not connect, the print file cannot be opened or the
// device cannot be opened within "USBDeviceOpenTimeoutSeconds"; kStatusOk once the device was
// opened. A device that fails while it is written (unplugged, stalled for
// "USBWriteStallTimeoutSeconds") is written no more, but the print file is still followed to its
// end, so the driver is never left writing into a job nobody reads, and the status stays
// kStatusOk. The device-access lock is held for the whole delivery and released on every path.
//
// The outcome (print_class.h) counts the print-file bytes the device took (not the 0x04 bytes)
// and tells what the status does not: "device missing" for a port that names no device, "device
// could not be opened", and "device stopped taking data after N bytes" for a device that failed
// while it was written, although the status then stays kStatusOk.
//
// Where the printer's settings ask for it (UsbPortStatus), its port status is read once the first
// byte is written, again while the job is written (a write that stalls included) and at the end,
// before the device is closed (printer_status_watch.h).
//
// The data counts as delivered (print_class.h) when the follower reaches its end and the device
// has taken every byte written to it: the closing 0x04, when there is one, is not print data.
//
// A job the printer is to confirm (pjl_confirmation.h) is written 0x04, the PJL header, the print
// file, the PJL trailer and the closing 0x04; the device is opened with its back channel
// (DeviceFile::OpenBidirectional), which is read between the chunks, so a printer that speaks
// while it prints is never left unread. After the last byte the device stays open and its back
// channel is read until the printer's word on the job, the device goes (unplugged, hung up) or
// the confirmation's bound passes; the data counts as delivered, with the word awaited, once the
// device has taken the trailer. A device without a back channel (a FIFO) is not waited for.

#ifndef KVSPL_KSPOOLER_USB_PRINT_CLASS_H_
#define KVSPL_KSPOOLER_USB_PRINT_CLASS_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "kspooler/pjl_confirmation.h"
#include "kspooler/print_class.h"
#include "platform/device_file.h"

class CUSBPrintClass : public CPrintClass {
 public:
  int32_t PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                   DeviceLock* deviceLock) override;

 protected:
  void DataEnded(std::chrono::steady_clock::time_point pauseEnd) override;

 private:
  // Reads the back channel into the confirmation, waiting at most `wait`; false once the device
  // has nothing more to say (it went, or has no back channel).
  bool ListenBack(DeviceFile& device, std::chrono::milliseconds wait);
  // After the last byte: until the printer's word, its going, or the bound.
  void AwaitPrinter(DeviceFile& device);

  // The job's confirmation by the printer; null when it goes as it is.
  std::unique_ptr<PjlConfirmation> confirmation;
};

#endif  // KVSPL_KSPOOLER_USB_PRINT_CLASS_H_
