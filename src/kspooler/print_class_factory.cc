// CreatePrintClass and DeletePrintClass (declared in print_class.h): the one place that knows
// which print class delivers each port type. It stands above the transports, so neither the
// print-class base nor the port-type table needs to include one.

#include "kspooler/ip_print_class.h"
#include "kspooler/kalveracloudprint.h"
#include "kspooler/port_types.h"
#include "kspooler/print_class.h"
#include "kspooler/usb_print_class.h"

CPrintClass* CreatePrintClass(uint32_t portType) {
  switch (portType) {
    case kPortTypeRawTcp:
      return new CIPPrintClass;
    case kPortTypeUsb:
      return new CUSBPrintClass;
    case kPortTypeCloud:
      return new KalveraCloudPrint;
    default:
      return nullptr;
  }
}

void DeletePrintClass(CPrintClass* printClass) { delete printClass; }
