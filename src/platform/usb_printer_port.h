// The USB printer behind a Windows port name.
//
// The spooler names a USB printer's port "USBnnn": three decimal digits, 001 to 999, the letters
// without case. Any other name leads to no printer: the ticket's text is never used as a path.
//
// On Linux, port USBnnn is the device lp(nnn - 1) in the device directory (KVSPL_USB_DEVICE_DIR,
// else /dev/usb, where the usblp driver puts its nodes); it must be a character device or a FIFO
// (a symbolic link to one is followed). On Windows it is the USB printer interface whose port
// the usbprint driver registered under that name, or, with KVSPL_USB_DEVICE_DIR set, lp(nnn - 1)
// in that folder as on Linux (tests stand a pipe or a FIFO in for a printer).
//
// Finding looks only: nothing is opened or created. The transport opens the device, and
// DeviceFile checks again what it opened.

#ifndef KVSPL_PLATFORM_USB_PRINTER_PORT_H_
#define KVSPL_PLATFORM_USB_PRINTER_PORT_H_

#include <string>
#include <string_view>

#include "base/ckstring.h"

// The number of port "USBnnn", 1 to 999; 0 for every other name.
int UsbPortNumber(std::u16string_view portName);

// The device node's file name for port number `number` in a device directory: "lp(number - 1)".
std::string UsbDeviceNodeName(int number);

// The path of the printer device on that port; empty when the name is no USB port name or no
// printer is there.
CKString FindUsbPrinterDevice(std::u16string_view portName);

#endif  // KVSPL_PLATFORM_USB_PRINTER_PORT_H_
