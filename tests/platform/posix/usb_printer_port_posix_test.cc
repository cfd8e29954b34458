/*
 * Checks how FindUsbPrinterDevice turns a port name into a device path, using a temporary
 * directory in place of the real device directory. KVSPL_USB_DEVICE_DIR points the lookup there,
 * so no printer is needed. One test varies the name against fixed FIFOs, the other fixes the name
 * and varies what lies at lp0. Both compare directory listings to show that a lookup creates
 * nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/usb_printer_port.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// A device directory with FIFOs lp0 and lp9 (the devices of USB001 and USB010).
class UsbPrinterPortTest : public ::testing::Test {
 protected:
  // A failed mkfifo is a fatal failure, and googletest then skips the test body.
  UsbPrinterPortTest() : devices_("KVSPL_USB_DEVICE_DIR", dir_.path().string()) {
    MakeFifo("lp0");
    MakeFifo("lp9");
  }

  void MakeFifo(const std::string& name) { ASSERT_EQ(mkfifo((dir_ / name).c_str(), 0600), 0); }

  // Must stay ahead of devices_: members are built in declaration order, and devices_ takes its
  // value from this path.
  TempDir dir_;
  ScopedEnv devices_;
};

TEST_F(UsbPrinterPortTest, PortNamesMapToTheirDevicesOnly) {
  struct Case {
    std::u16string port;
    const char* device;  // null: does not connect
  };
  // The node number is the port number less one: USB010 is 10, hence lp9.
  const Case cases[] = {
      {u"USB001", "lp0"},
      {u"USB010", "lp9"},
      {u"usb001", "lp0"},  // port names ignore letter case, as on Windows
      {u"Usb010", "lp9"},
      {u"USB002", nullptr},  // a valid name, but there is no lp1
      {u"USB000", nullptr},
      {u"USB1", nullptr},
      {u"USB01", nullptr},
      {u"USB0001", nullptr},
      {u"USB001 ", nullptr},
      {u" USB001", nullptr},
      {u"USB001:", nullptr},
      {u"USB00a", nullptr},
      {u"USB-01", nullptr},
      {u"USB\uff10\uff10\uff11", nullptr},  // full-width digits
      {u"LPT1:", nullptr},
      {u"lp0", nullptr},
      {u"../lp0", nullptr},  // the ticket's text is never a path
      {u"/dev/usb/lp0", nullptr},
      {u"/dev/null", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    const CKString device = FindUsbPrinterDevice(c.port);
    const std::string shown = CKString(std::u16string_view(c.port)).ToUtf8();
    if (c.device == nullptr) {
      EXPECT_TRUE(device.IsEmpty()) << shown;
    } else {
      EXPECT_EQ(device.ToUtf8(), (dir_ / c.device).string()) << shown;
    }
  }
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"lp0", "lp9"}));
}

TEST_F(UsbPrinterPortTest, OnlyCharacterDevicesAndFifosConnect) {
  struct Case {
    const char* kind;
    bool connects;
  };
  const Case cases[] = {
      {"fifo", true},          {"character device", true}, {"link to a fifo", true},
      {"regular file", false}, {"directory", false},       {"dangling link", false},
      {"missing", false},
  };
  for (const Case& c : cases) {
    TempDir devices;
    // Hides the fixture's directory, whose lp0 is a FIFO and would make the negative cases
    // connect.
    ScopedEnv env("KVSPL_USB_DEVICE_DIR", devices.path().string());
    const auto lp0 = devices / "lp0";
    const std::string kind = c.kind;
    if (kind == "fifo") {
      ASSERT_EQ(mkfifo(lp0.c_str(), 0600), 0);
    } else if (kind == "character device") {
      // Creating a device node normally needs root, so a link to an existing character device
      // serves.
      std::filesystem::create_symlink("/dev/null", lp0);
    } else if (kind == "link to a fifo") {
      ASSERT_EQ(mkfifo((devices / "real").c_str(), 0600), 0);
      std::filesystem::create_symlink(devices / "real", lp0);
    } else if (kind == "regular file") {
      WriteFile(lp0, "");
    } else if (kind == "directory") {
      std::filesystem::create_directory(lp0);
    } else if (kind == "dangling link") {
      std::filesystem::create_symlink(devices / "gone", lp0);
    }
    // Taken after the setup; "missing" matches no branch and leaves the directory empty.
    const auto before = ListDir(devices.path());

    EXPECT_EQ(FindUsbPrinterDevice(u"USB001").ToUtf8(), c.connects ? lp0.string() : "") << kind;
    EXPECT_EQ(ListDir(devices.path()), before) << kind << ": the directory changed";
  }
}

}  // namespace
}  // namespace kvspl::test
