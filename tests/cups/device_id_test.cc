#include "cups/device_id.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceIdTest, MakeAndModelAsPrinterSetUpToolsExpectIt) {
  const struct {
    const char* id;
    const char* make_and_model;
  } cases[] = {
      {"MFG:Hewlett-Packard;MDL:LaserJet 1020;CMD:ACL;CLS:PRINTER;", "HP LaserJet 1020"},
      {"MANUFACTURER:Brother;MODEL:HL-L2350DW series;COMMAND SET:PJL,PCL;",
       "Brother HL-L2350DW series"},
      // The model already names the make; keys in any case, blanks around values.
      {"mfg: EPSON ; mdl: EPSON TM-T88V ;", "EPSON TM-T88V"},
      {"MFG:Kalvera;DES:Kalvera Receipt 80;", "Kalvera Receipt 80"},
      {"CMD:PCL;CLS:PRINTER;", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeAndModel(c.id), c.make_and_model) << c.id;
  }
  EXPECT_EQ(DeviceIdValue("MFG:HP;MDL:a:b;", "mdl"), "a:b");
  EXPECT_EQ(DeviceIdValue("MFG:HP", "MDL"), "");
}

TEST(DeviceIdTest, CleanIdEndsWithWhatThePrinterSaid) {
  EXPECT_EQ(CleanDeviceId("MFG:HP;MDL:X;\n"), "MFG:HP;MDL:X;");
  EXPECT_EQ(CleanDeviceId(std::string("MFG:HP;\0garbage", 15)), "MFG:HP;");
  // A line break inside would split the device list's line.
  EXPECT_EQ(CleanDeviceId("MFG:HP;\nMDL:X;\r\n"), "MFG:HP;MDL:X;");
  EXPECT_EQ(CleanDeviceId(" \n"), "");
}

}  // namespace
