/*
 * Checks when the bytes after a ticket's record count as job options and when they are left alone.
 * OptionsOf builds a ticket in memory from a port type and a trailer and passes it to
 * ReadJobOptions; the table then compares confirmWithPjl. A trailer that is not recognised gives
 * false, not an error.
 */
#include "kspooler/job_options.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"

namespace kvspl::test {
namespace {

// The options a ticket of `port_type` with `trailer` asks for.
JobOptions OptionsOf(uint32_t port_type, const std::string& trailer) {
  CJobTicketFile record;
  // Grow has to come before GetJobTicket: it sets TrailerLength and can move the record to a new
  // block, which would leave an earlier pointer dangling.
  EXPECT_TRUE(record.Grow(static_cast<uint32_t>(trailer.size())));
  record.GetJobTicket()->PortType = port_type;
  std::memcpy(record.GetTrailerData(), trailer.data(), trailer.size());
  return ReadJobOptions(*record.GetJobTicket());
}

TEST(JobOptionsTest, OnlyAWriterOfOptionsIsReadAsOne) {
  const std::string confirm = EncodeJobOptions({.confirmWithPjl = true});
  EXPECT_EQ(EncodeJobOptions({}), "") << "no options, no trailer";
  const struct {
    const char* what;
    uint32_t port_type;
    std::string trailer;
    bool confirm;
  } cases[] = {
      {"raw", kPortTypeRawTcp, confirm, true},
      {"usb", kPortTypeUsb, confirm, true},
      {"a cloud sign-in is never read as options", kPortTypeCloud, confirm, false},
      {"no trailer", kPortTypeRawTcp, "", false},
      {"a driver's own trailer", kPortTypeRawTcp, "confirm=pjl\n", false},
      {"the first line cut", kPortTypeRawTcp, confirm.substr(0, 10), false},
      {"options this agent does not know, no last line break", kPortTypeRawTcp,
       "KVSPL-JOB-OPTIONS 1\nsnmp=false\nconfirm=pjl", true},
      {"a value it does not know", kPortTypeRawTcp, "KVSPL-JOB-OPTIONS 1\nconfirm=ipp\n", false},
      {"beyond the bytes looked at", kPortTypeRawTcp,
       "KVSPL-JOB-OPTIONS 1\n" + std::string(kJobOptionsMostBytes, '#') + "\nconfirm=pjl\n", false},
  };
  // In the last row confirm=pjl starts at offset kJobOptionsMostBytes + 21: a first line of 20
  // bytes, the filler and a line break.
  for (const auto& c : cases) {
    EXPECT_EQ(OptionsOf(c.port_type, c.trailer).confirmWithPjl, c.confirm) << c.what;
  }
}

}  // namespace
}  // namespace kvspl::test
