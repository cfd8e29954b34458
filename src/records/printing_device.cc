/*
 * Copies printer descriptions whole but compares them by identity alone.
 */
#include "records/printing_device.h"

PrintingDevice::PrintingDevice() = default;
PrintingDevice::~PrintingDevice() = default;

PrintingDevice::PrintingDevice(const PrintingDevice& other) = default;
PrintingDevice& PrintingDevice::operator=(const PrintingDevice& other) = default;

bool PrintingDevice::operator==(const PrintingDevice& other) const {
  // Two descriptions with both texts empty count as equal.
  return serialNumber.Compare(other.serialNumber) == 0 && macAddress.Compare(other.macAddress) == 0;
}
