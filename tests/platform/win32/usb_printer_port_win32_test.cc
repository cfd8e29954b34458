#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/usb_printer_port.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A device folder with lp0 and lp9 (the devices of USB001 and USB010) and a folder lp4. From
// Windows no FIFO can be made; plain files stand for the devices here, and DeviceFile is what
// refuses to write into a file.
class UsbPrinterPortTest : public ::testing::Test {
 protected:
  UsbPrinterPortTest() : devices_("KVSPL_USB_DEVICE_DIR", dir_.path().string()) {
    WriteFile(dir_ / "lp0", "");
    WriteFile(dir_ / "lp9", "");
    std::filesystem::create_directory(dir_ / "lp4");
  }

  TempDir dir_;
  ScopedEnv devices_;
};

TEST_F(UsbPrinterPortTest, PortNamesMapToTheirDevicesOnly) {
  struct Case {
    std::u16string port;
    const char* device;  // null: no printer
  };
  const Case cases[] = {
      {u"USB001", "lp0"},    {u"USB010", "lp9"},
      {u"usb001", "lp0"},                           // port names ignore letter case
      {u"Usb010", "lp9"},    {u"USB002", nullptr},  // a valid name, but there is no lp1
      {u"USB005", nullptr},                         // lp4 is a folder
      {u"USB000", nullptr},  {u"USB1", nullptr},
      {u"USB0001", nullptr}, {u"USB001 ", nullptr},
      {u"USB00a", nullptr},  {u"USB\uff10\uff10\uff11", nullptr},  // full-width digits
      {u"LPT1:", nullptr},   {u"lp0", nullptr},
      {u"..\\lp0", nullptr},  // the ticket's text is never a path
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    const CKString device = FindUsbPrinterDevice(c.port);
    const std::string shown = CKString(std::u16string_view(c.port)).ToUtf8();
    if (c.device != nullptr) {
      EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u16string(device.view())),
                                              dir_ / c.device))
          << shown;
    } else {
      EXPECT_TRUE(device.IsEmpty()) << shown;
    }
  }
  // Finding looks only: nothing new appeared in the folder.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"lp0", "lp4", "lp9"}));
}

TEST(UsbPrinterInterfaceTest, WithoutDeviceFolderOnlyAPrinterInterfaceConnects) {
  ScopedEnv no_folder("KVSPL_USB_DEVICE_DIR", std::nullopt);
  // The port name comes from the printer interfaces the system lists; no machine has 999
  // USB printer ports, and Wine lists no printer interface at all.
  EXPECT_TRUE(FindUsbPrinterDevice(u"USB999").IsEmpty());
  EXPECT_TRUE(FindUsbPrinterDevice(u"COM1").IsEmpty());
}

}  // namespace
}  // namespace kvspl::test
