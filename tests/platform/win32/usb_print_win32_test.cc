#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "records/usb_utilities.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A device folder with lp0 and lp9 (the devices of USB001 and USB010) and a folder lp4. From
// Windows no FIFO can be made; plain files stand for the devices here, and DeviceFile is what
// refuses to write into a file.
class USBPrintTest : public ::testing::Test {
 protected:
  USBPrintTest() : devices_("KVSPL_USB_DEVICE_DIR", dir_.path().string()) {
    WriteFile(dir_ / "lp0", "");
    WriteFile(dir_ / "lp9", "");
    std::filesystem::create_directory(dir_ / "lp4");
  }

  TempDir dir_;
  ScopedEnv devices_;
};

TEST_F(USBPrintTest, PortNamesMapToTheirDevicesOnly) {
  struct Case {
    std::u16string port;
    const char* device;  // null: does not connect
    uint32_t number;
  };
  const Case cases[] = {
      {u"USB001", "lp0", 1},    {u"USB010", "lp9", 10},
      {u"usb001", "lp0", 1},                              // port names ignore letter case
      {u"Usb010", "lp9", 10},   {u"USB002", nullptr, 0},  // a valid name, but there is no lp1
      {u"USB005", nullptr, 0},                            // lp4 is a folder
      {u"USB000", nullptr, 0},  {u"USB1", nullptr, 0},
      {u"USB0001", nullptr, 0}, {u"USB001 ", nullptr, 0},
      {u"USB00a", nullptr, 0},  {u"USB\uff10\uff10\uff11", nullptr, 0},  // full-width digits
      {u"LPT1:", nullptr, 0},   {u"lp0", nullptr, 0},
      {u"..\\lp0", nullptr, 0},  // the ticket's text is never a path
      {u"", nullptr, 0},
  };
  for (const Case& c : cases) {
    USBPrint port;
    const bool connected = port.ConnectToPort(CKString(std::u16string_view(c.port)));
    const std::string shown = CKString(std::u16string_view(c.port)).ToUtf8();
    EXPECT_EQ(connected, c.device != nullptr) << shown;
    EXPECT_EQ(port.portNumber, c.number) << shown;
    if (c.device != nullptr) {
      EXPECT_TRUE(std::filesystem::equivalent(
          std::filesystem::path(std::u16string(port.GetInterfaceName().view())), dir_ / c.device))
          << shown;
    } else {
      EXPECT_TRUE(port.GetInterfaceName().IsEmpty()) << shown;
    }
  }
  // Connecting looks only: nothing new appeared in the folder.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"lp0", "lp4", "lp9"}));
}

TEST_F(USBPrintTest, AFailedConnectionForgetsThePreviousDevice) {
  USBPrint port;
  ASSERT_TRUE(port.ConnectToPort(u"USB001"));
  EXPECT_FALSE(port.ConnectToPort(u"USB003"));
  EXPECT_TRUE(port.GetInterfaceName().IsEmpty());
  EXPECT_EQ(port.portNumber, 0u);
}

TEST(USBPrintInterfaceTest, WithoutDeviceFolderOnlyAPrinterInterfaceConnects) {
  ScopedEnv no_folder("KVSPL_USB_DEVICE_DIR", std::nullopt);
  // The port name comes from the printer interfaces the system lists; no machine has 999
  // USB printer ports, and Wine lists no printer interface at all.
  USBPrint port;
  EXPECT_FALSE(port.ConnectToPort(u"USB999"));
  EXPECT_TRUE(port.GetInterfaceName().IsEmpty());
  EXPECT_FALSE(port.ConnectToPort(u"COM1"));
}

}  // namespace
}  // namespace kvspl::test
