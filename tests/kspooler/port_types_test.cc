#include "kspooler/port_types.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kspooler/job_log.h"
#include "kspooler/print_class.h"

// The table is read by the agent, kvspl and the CUPS backend alike, so a row that breaks one of
// these rules breaks a reader that never looks at the row itself: a name the job log would have
// to quote (the line writes it bare), a name the CLI or a URI could not tell apart from another,
// a number that shadows another row or the 0 of an unreadable ticket.
TEST(PortTypesTest, EveryRowIsWholeAndTellsItselfApart) {
  std::set<uint32_t> numbers;
  std::set<std::string> names;
  for (const PortType& port : PortTypes()) {
    SCOPED_TRACE(std::string(port.name));
    EXPECT_NE(port.number, 0u);
    EXPECT_TRUE(numbers.insert(port.number).second) << "number used twice";
    EXPECT_TRUE(names.insert(std::string(port.name)).second) << "name used twice";
    if (!port.alias.empty()) {
      EXPECT_TRUE(names.insert(std::string(port.alias)).second) << "alias used twice";
    }
    EXPECT_EQ(JobLogValue(port.name), port.name) << "the job log writes the name bare";
    EXPECT_EQ(PortName(port.number), port.name);
    EXPECT_FALSE(port.label.empty());
    EXPECT_EQ(port.destinationWords.empty(), port.destination == PortDestination::kNothing);
    EXPECT_EQ(FindPortType(port.number), &port);
    EXPECT_EQ(FindPortTypeNamed(port.name), &port);

    const std::unique_ptr<CPrintClass, void (*)(CPrintClass*)> transport(
        CreatePrintClass(port.number), &DeletePrintClass);
    EXPECT_NE(transport, nullptr);
  }
  EXPECT_EQ(FindPortType(0), nullptr);
  if (const PortType* raw = FindPortType(kPortTypeRawTcp)) {
    EXPECT_EQ(FindPortTypeNamed(raw->alias), nullptr) << "aliases are for the CLI only";
  }
}
