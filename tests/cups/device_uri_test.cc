/*
 * Checks that ParseDeviceUri reads a kvspl: URI into port type, destination and options, and
 * refuses unusable ones with a reason. Tables of URIs drive the tests. Accepted ones also go
 * through FormatDeviceUri and a second parse, compared field by field and not as text, because
 * several spellings can name one device.
 */
#include "cups/device_uri.h"

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"

namespace {

struct GoodUri {
  const char* uri;
  uint32_t portType;
  const char* destination;
  const char* trailerFile;
  // Defaults to false, so only the rows with confirm=pjl state it.
  bool confirmWithPjl = false;
};

TEST(DeviceUriTest, ReadsTheThreeKinds) {
  const GoodUri cases[] = {
      {"kvspl:/raw/192.0.2.10", kPortTypeRawTcp, "192.0.2.10", ""},
      {"kvspl://raw/printer.example/", kPortTypeRawTcp, "printer.example", ""},
      {"kvspl:/raw/::1", kPortTypeRawTcp, "::1", ""},
      {"kvspl:/usb/USB001", kPortTypeUsb, "USB001", ""},
      {"kvspl:/usb/usb999", kPortTypeUsb, "usb999", ""},
      {"kvspl:/cloud/Front%20Desk?trailer=/etc/kalvera/users/ann.trailer", kPortTypeCloud,
       "Front Desk", "/etc/kalvera/users/ann.trailer"},
      {"kvspl:/cloud/P?trailer=%2Ftmp%2Fa%26b", kPortTypeCloud, "P", "/tmp/a&b"},
      {"kvspl:/raw/192.0.2.10?confirm=pjl", kPortTypeRawTcp, "192.0.2.10", "", true},
      {"kvspl:/usb/USB002?confirm=pjl", kPortTypeUsb, "USB002", "", true},
  };
  for (const GoodUri& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string error;
    const auto device = ParseDeviceUri(c.uri, &error);
    // ASSERT and not EXPECT: the checks below dereference device, so a refused URI has to end the
    // test here.
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->portType, c.portType);
    EXPECT_EQ(device->destination, c.destination);
    EXPECT_EQ(device->trailerFile, c.trailerFile);
    EXPECT_EQ(device->confirmWithPjl, c.confirmWithPjl);
    // What FormatDeviceUri writes reads back the same.
    const auto again = ParseDeviceUri(FormatDeviceUri(*device));
    ASSERT_TRUE(again) << FormatDeviceUri(*device);
    EXPECT_EQ(again->destination, device->destination);
    EXPECT_EQ(again->trailerFile, device->trailerFile);
    EXPECT_EQ(again->confirmWithPjl, device->confirmWithPjl);
  }
}

TEST(DeviceUriTest, RefusesWhatNamesNoDeviceOrCarriesASecret) {
  const char* cases[] = {
      "socket://192.0.2.10",
      "kvspl:",
      "kvspl:/raw",
      "kvspl:/raw/",
      "kvspl:/lpt/LPT1",
      "kvspl:/usb/LPT1",  // a USB printer is named by its port, USB001 to USB999
      "kvspl:/usb/USB1",
      "kvspl:/usb/USB000",
      "kvspl:/usb/USB001?trailer=/tmp/t",  // only a cloud job has a trailer
      "kvspl:/cloud/P",                    // a cloud job needs the user's sign-in
      "kvspl:/cloud/P?token=abc",          // never a token in a URI
      "kvspl:/cloud/P?trailer=/tmp/t&token=abc",
      "kvspl:/cloud/P?trailer=/tmp/t&confirm=pjl",  // a cloud service confirms by itself
      "kvspl:/raw/192.0.2.10?confirm=ipp",
      "kvspl:/raw/192.0.2.10?confirm",
      "kvspl:/raw/a%2",  // cut escape
      "kvspl:/raw/a%zz",
      "kvspl:/raw/a%00b",  // a NUL would cut the ticket's text
      "kvspl:/raw/h?snmp=maybe",
      "kvspl:/raw/h?snmp",
      "kvspl:/usb/USB001?snmp=false",  // SNMP is for network printers
      "kvspl:/cloud/P?trailer=/tmp/t&snmp=false",
  };
  for (const char* uri : cases) {
    // A fresh string for each URI, so that a message from an earlier row cannot satisfy the check
    // that this refusal gave its own reason.
    std::string error;
    EXPECT_FALSE(ParseDeviceUri(uri, &error)) << uri;
    EXPECT_FALSE(error.empty()) << uri;
  }
}

// The value is matched in any case at least for Off, and the empty piece after the & in snmp=0& is
// ignored.
TEST(DeviceUriTest, SnmpIsOnForRawQueuesUnlessTheUriTurnsItOff) {
  const struct {
    const char* uri;
    bool snmp;
  } cases[] = {
      {"kvspl:/raw/192.0.2.10", true},  {"kvspl:/raw/192.0.2.10?snmp=false", false},
      {"kvspl:/raw/h?snmp=Off", false}, {"kvspl:/raw/h?snmp=0&", false},
      {"kvspl:/raw/h?snmp=true", true}, {"kvspl://raw/h/?snmp=no", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto device = ParseDeviceUri(c.uri, &error);
    ASSERT_TRUE(device) << c.uri << ": " << error;
    EXPECT_EQ(device->snmp, c.snmp) << c.uri;
    // Were FormatDeviceUri to leave out snmp=false, this second parse would fall back to the
    // default, true, and the comparison below would fail.
    const auto again = ParseDeviceUri(FormatDeviceUri(*device));
    ASSERT_TRUE(again) << FormatDeviceUri(*device);
    EXPECT_EQ(again->snmp, c.snmp) << FormatDeviceUri(*device);
  }
}

}  // namespace
