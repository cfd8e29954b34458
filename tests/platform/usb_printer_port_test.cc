/*
 * Checks the two pure conversions behind the port lookup, with no device or directory involved: a
 * port name to its number, where 0 means no such port, and a number to its node name, which counts
 * from zero.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/usb_printer_port.h"

namespace kvspl::test {
namespace {

TEST(UsbPortNumberTest, OnlyThreeDigitUsbNamesHaveANumber) {
  struct Case {
    std::u16string name;
    int number;
  };
  const Case cases[] = {
      {u"USB001", 1},
      {u"usb010", 10},
      {u"Usb999", 999},
      {u"USB000", 0},
      {u"USB1", 0},
      {u"USB0001", 0},
      {u"USB001 ", 0},
      {u"USB00a", 0},
      {u"LPT1:", 0},
      {u"", 0},
      {u"USB\uff10\uff10\uff11", 0},  // full-width digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsbPortNumber(c.name), c.number) << CKString(std::u16string_view(c.name)).ToUtf8();
  }
  EXPECT_EQ(UsbDeviceNodeName(1), "lp0");
  EXPECT_EQ(UsbDeviceNodeName(10), "lp9");
}

}  // namespace
}  // namespace kvspl::test
