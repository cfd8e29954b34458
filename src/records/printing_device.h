// PrintingDevice: a printer as the communications library describes it. Two descriptions are of
// the same device when their serial numbers and their MAC addresses are equal (ordinal
// comparison); every other member may differ.

#ifndef KVSPL_RECORDS_PRINTING_DEVICE_H_
#define KVSPL_RECORDS_PRINTING_DEVICE_H_

#include <cstdint>

#include "base/ckstring.h"

class PrintingDevice {
 public:
  PrintingDevice();  // empty texts, flags false, values 0
  PrintingDevice(const PrintingDevice& other);
  ~PrintingDevice();
  PrintingDevice& operator=(const PrintingDevice& other);

  // Compares the serial numbers, and only when they are equal the MAC addresses.
  bool operator==(const PrintingDevice& other) const;

  CKString name;
  CKString serialNumber;  // with macAddress, what tells devices apart
  CKString manufacturer;
  CKString model;
  CKString description;
  CKString macAddress;
  CKString ipAddress;
  CKString hostName;
  CKString portName;
  CKString location;
  CKString firmwareVersion;
  CKString driverName;
  CKString deviceId;  // the IEEE 1284 device id
  CKString interfacePath;
  CKString uuid;
  CKString statusText;
  CKString comment;
  bool isNetworkDevice = false;
  bool isDefault = false;
  uint32_t vendorId = 0;
  uint32_t productId = 0;
};

#endif  // KVSPL_RECORDS_PRINTING_DEVICE_H_
