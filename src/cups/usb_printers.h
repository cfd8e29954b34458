// UsbPrinters: the USB printers the backend lists for `lpinfo -v`, each with the IEEE 1284 device
// ID the printer reported.
//
// A printer is a character device lpN in the USB device directory (KVSPL_USB_DEVICE_DIR, default
// /dev/usb, where the usblp driver puts its nodes). Its ID comes from the driver's sysfs attribute
// ieee1284_id, found through the node's device number:
//   SYSFS/dev/char/MAJOR:MINOR/device/ieee1284_id      SYSFS: KVSPL_SYSFS_DIR, default /sys
// and where there is no such file, from the driver's LPIOC_GET_DEVICE_ID request on the node
// (opened without blocking; a printer busy with a job is then listed without its ID).
//
// FIFOs, which stand in for printers in trials and tests, are not listed: they are no printer a
// set-up tool could identify, and a queue names one by its URI (kvspl:/usb/USB001) all the same.

#ifndef KVSPL_CUPS_USB_PRINTERS_H_
#define KVSPL_CUPS_USB_PRINTERS_H_

#include <string>
#include <vector>

struct UsbPrinter {
  int number = 0;        // N of lpN; its port is USB(N+1), three digits
  std::string path;      // the device node
  std::string deviceId;  // cleaned (device_id.h); empty when the printer told none
};

// The printers in the USB device directory, by number.
std::vector<UsbPrinter> FindUsbPrinters();

#endif  // KVSPL_CUPS_USB_PRINTERS_H_
