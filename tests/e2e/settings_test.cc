// `kvspl config` against the settings store of the system under test: the registry export file on
// Linux, the registry itself under Wine, where a value has a key but no line.

#include <string>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/program.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

// The output line that starts with `start` (after the indentation), its padding squeezed.
std::string LineStarting(const std::string& output, const std::string& start) {
  size_t begin = 0;
  while (begin < output.size()) {
    const size_t end = output.find('\n', begin);
    std::string line = output.substr(begin, end - begin);
    std::string squeezed;
    for (char c : line) {
      if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    }
    if (squeezed.rfind(start, 0) == 0) return squeezed;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return "";
}

TEST(SettingsTest, ConfigSaysWhereEachStoredValueIs) {
  AgentProcess agent;
  agent.registry().SetDword("JobLogLevel", 1);
  agent.registry().SetText("DelayCheckingVelloJobStatus", "soon");
  agent.registry().SetText("Language", "de-DE", "Printers\\Office");
  agent.registry().SetText("Langauge", "fr", "Printers\\Office");
  const auto config = agent.Spawn({KvsplPath(), "config"});
  ASSERT_EQ(config->WaitExit(), 0) << config->Stderr();
  const std::string out = config->Stdout();

  const std::string settings =
      UnderWine() ? "in HKEY_LOCAL_MACHINE\\Software\\Kalvera" : "at line ";
  const std::string office =
      UnderWine() ? "in HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Office" : "at line ";
  EXPECT_EQ(LineStarting(out, "JobLogLevel ").rfind("JobLogLevel 1 stored " + settings, 0), 0u)
      << out;
  EXPECT_EQ(LineStarting(out, "DelayCheckingVelloJobStatus ")
                .rfind("DelayCheckingVelloJobStatus 0 ms default: wrong type " + settings, 0),
            0u)
      << out;
  EXPECT_EQ(LineStarting(out, "Language ").rfind("Language de-DE stored " + office, 0), 0u) << out;
  EXPECT_EQ(LineStarting(out, "Langauge ").rfind("Langauge - not read by the agent (" + office, 0),
            0u)
      << out;
  if (UnderWine()) {
    EXPECT_EQ(out.find("line"), std::string::npos) << "the registry has no lines\n" << out;
  }
}

}  // namespace
}  // namespace kvspl::test
