#include "records/usb_utilities.h"

#include "platform/usb_printer_port.h"

USBUtilities::USBUtilities() = default;
USBUtilities::~USBUtilities() = default;
USBPrint::USBPrint() = default;
USBPrint::~USBPrint() = default;
USBDiscovery::USBDiscovery() = default;
USBDiscovery::~USBDiscovery() = default;

// Copies set up an object of their own class; assignment keeps the target's class and copies
// the USBUtilities part before the derived class's own members.
USBUtilities::USBUtilities(const USBUtilities& other) = default;
USBUtilities& USBUtilities::operator=(const USBUtilities& other) = default;

USBPrint::USBPrint(const USBPrint& other) = default;
USBPrint& USBPrint::operator=(const USBPrint& other) = default;

USBDiscovery::USBDiscovery(const USBDiscovery& other) = default;
USBDiscovery& USBDiscovery::operator=(const USBDiscovery& other) = default;

USBStatus& USBStatus::operator=(const USBStatus& other) = default;

bool USBPrint::ConnectToPort(CKString portName) {
  interfaceName = FindUsbPrinterDevice(portName.view());
  portNumber = interfaceName.IsEmpty() ? 0 : static_cast<uint32_t>(UsbPortNumber(portName.view()));
  return !interfaceName.IsEmpty();
}

CKString USBPrint::GetInterfaceName() { return interfaceName; }
