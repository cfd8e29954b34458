// A printer's condition bits as IPP keywords: what printers send, and what is left out.

#include "kvcoms/printer_conditions.h"

#include <string>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

TEST(PrinterConditionsTest, ErrorStateBytesOfAnyLengthAreABitSet) {
  struct Case {
    std::string bits;
    const char* keywords;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1, '\0'), ""},
      {"\x40", "media-empty"},  // noPaper, one byte as many printers send it
      {std::string("\x40\x00", 2), "media-empty"},
      {"\x0c", "door-open,media-jam"},  // doorOpen, jammed
      {"\x20", "toner-low"},
      {"\x03", ""},                                 // offline, serviceRequested: left out
      {std::string("\x00\x04", 2), "media-empty"},  // inputTrayEmpty
      {std::string("\x00\x02", 2), ""},             // overduePreventMaint: left out
      {std::string("\x00\x18", 2), "output-area-almost-full,output-area-full"},
      {"\x80\x80", "media-low,input-tray-missing"},
      {std::string("\xff\xff\xff\xff\xff", 5),
       "media-low,media-empty,toner-low,toner-empty,door-open,media-jam,input-tray-missing,"
       "output-tray-missing,marker-supply-missing,output-area-almost-full,output-area-full"},
  };
  for (const Case& c : cases) {
    const PrinterConditions conditions = ConditionsFromErrorState(c.bits);
    EXPECT_EQ(ConditionKeywords(conditions), c.keywords) << testing::PrintToString(c.bits);
    EXPECT_EQ(ParseConditionKeywords(c.keywords), conditions) << c.keywords;
  }
}

TEST(PrinterConditionsTest, PortStatusAndCupsSuffixes) {
  UsbPortStatus status;
  EXPECT_EQ(ConditionsFromPortStatus(status), 0u);
  status.paperEmpty = true;
  status.selected = false;
  status.error = true;
  const PrinterConditions conditions = ConditionsFromPortStatus(status);
  EXPECT_EQ(ConditionKeywords(conditions), "media-empty,offline,other");
  EXPECT_EQ(CupsReasons(conditions),
            (std::vector<std::string>{"media-empty-warning", "offline-report", "other-error"}));
  EXPECT_EQ(CupsReasons(ConditionsFromErrorState("\x0c")),
            (std::vector<std::string>{"door-open-report", "media-jam-warning"}));
  EXPECT_EQ(ParseConditionKeywords("media-jam,no-such-thing,"),
            ConditionBit(PrinterCondition::kMediaJam));
  EXPECT_EQ(CupsReasons(kAllPrinterConditions).size(), 13u);
}

TEST(PrinterConditionsTest, PortStatusByteAndStandInWords) {
  EXPECT_EQ(UsbPortStatusFromByte(0x18), UsbPortStatus{});  // selected, no error
  EXPECT_EQ(UsbPortStatusFromByte(0x30), (UsbPortStatus{true, true, true}));
  EXPECT_EQ(UsbPortStatusFromByte(0x08), (UsbPortStatus{false, false, false}));
  EXPECT_EQ(StandInPortStatus(""), UsbPortStatus{});
  EXPECT_EQ(StandInPortStatus(" paper-empty\noffline,error unknown "),
            (UsbPortStatus{true, false, true}));
}

}  // namespace
}  // namespace kvspl::test
