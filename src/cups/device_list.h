// DeviceList: what the backend answers when run without arguments (CUPS's `lpinfo -v`): each USB
// printer with the make, model and IEEE 1284 device ID it reports (usb_printers.h), and the
// manual entry "network kvspl" that shows the three kinds of URI.
//
// The list needs no root: it is made as the agent's user when that switch works, and as root
// (like CUPS's own usb backend) when it does not.

#ifndef KVSPL_CUPS_DEVICE_LIST_H_
#define KVSPL_CUPS_DEVICE_LIST_H_

// Writes the list to standard output; returns the CUPS exit status.
int ListDevices();

#endif  // KVSPL_CUPS_DEVICE_LIST_H_
