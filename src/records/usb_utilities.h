// USB printing: USBUtilities, the common part of the USB classes; USBPrint, a connection to one
// USB printer; USBDiscovery, the search for them; and USBStatus, a printer's status words.
//
// USBUtilities and its two derived classes are polymorphic (a virtual destructor only).
// Assignment copies the USBUtilities part and then the class's own members; an object keeps its
// own class when assigned to. The communications library constructs and destroys these objects
// and implements USBPrint's connection operations.

#ifndef KVSPL_RECORDS_USB_UTILITIES_H_
#define KVSPL_RECORDS_USB_UTILITIES_H_

#include <array>
#include <cstdint>

#include "base/ckstring.h"

class USBUtilities {
 public:
  USBUtilities();  // all values 0
  USBUtilities(const USBUtilities& other);
  virtual ~USBUtilities();
  USBUtilities& operator=(const USBUtilities& other);

  uint32_t vendorId = 0;
  uint32_t productId = 0;
  uint32_t interfaceClass = 0;
  uint32_t interfaceSubclass = 0;
  uint32_t interfaceProtocol = 0;
  uint32_t portNumber = 0;
  uint32_t deviceStatus = 0;
  uint32_t lastError = 0;
};

class USBPrint : public USBUtilities {
 public:
  USBPrint();  // not connected
  USBPrint(const USBPrint& other);
  ~USBPrint() override;
  USBPrint& operator=(const USBPrint& other);

  // True when connected to the printer of port `portName` ("USB001", ...).
  bool ConnectToPort(CKString portName);
  // The device path of the connected printer, to be opened for writing.
  CKString GetInterfaceName();

  CKString interfaceName;
};

class USBDiscovery : public USBUtilities {
 public:
  USBDiscovery();
  USBDiscovery(const USBDiscovery& other);
  ~USBDiscovery() override;
  USBDiscovery& operator=(const USBDiscovery& other);
};

// Ten status words of a USB printer, copied as one value.
class USBStatus {
 public:
  USBStatus() = default;
  USBStatus(const USBStatus& other) = default;
  USBStatus& operator=(const USBStatus& other);

  std::array<uint32_t, 10> words{};
};

#endif  // KVSPL_RECORDS_USB_UTILITIES_H_
