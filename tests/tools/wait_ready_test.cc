#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/program.h"

namespace kvspl::test {
namespace {

TEST(WaitReadyTest, TimesOutWithoutAnAgent) {
  AgentProcess sandbox;
  auto waiter = sandbox.Spawn({KvsplPath(), "wait-ready", "--timeout", "0.2"});
  EXPECT_EQ(waiter->WaitExit(), 1);
  EXPECT_NE(waiter->Stderr().find("no agent signalled ready"), std::string::npos);
}

// A launcher may start waiting before the agent exists: the agent opens the waiter's event.
TEST(WaitReadyTest, ReturnsOnceTheAgentWatches) {
  AgentProcess agent;
  auto waiter = agent.Spawn({KvsplPath(), "wait-ready"});
  agent.Start();
  EXPECT_EQ(waiter->WaitExit(), 0) << waiter->Stderr();
  auto later = agent.Spawn({KvsplPath(), "wait-ready", "--timeout", "0"});
  EXPECT_EQ(later->WaitExit(), 0) << "signalled for as long as the agent holds it";
  auto naming = agent.Spawn({KvsplPath(), "wait-ready", "--pid", std::to_string(agent.pid())});
  EXPECT_EQ(naming->WaitExit(), 0) << naming->Stderr();
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

// On a fresh machine no agent has made the object directory yet when the launcher starts waiting.
TEST(WaitReadyTest, WaitsBeforeTheObjectDirectoryExists) {
  AgentProcess agent;
  std::filesystem::remove_all(agent.object_dir());
  auto waiter = agent.Spawn({KvsplPath(), "wait-ready", "--timeout", "120"});
  // The waiter makes the directory itself, so it is surely waiting before the agent starts.
  ASSERT_TRUE(WaitForFile(agent.object_dir())) << waiter->Stderr();
  agent.Start();
  EXPECT_EQ(waiter->WaitExit(), 0) << waiter->Stderr();
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
}

// A launcher that names the agent it started learns that it has ended instead of waiting out the
// time-out, whether or not the agent's parent has collected it yet.
TEST(WaitReadyTest, TellsWhenTheNamedAgentEndedWithoutSignalling) {
  for (const bool collected : {false, true}) {
    SCOPED_TRACE(collected ? "collected" : "not collected yet");
    AgentProcess agent;
    agent.Start((agent.root() / "missing").string() + "/");  // ends at once: nothing to watch
    if (collected) {
      ASSERT_EQ(agent.WaitExit(), 0);
    }
    auto waiter = agent.Spawn(
        {KvsplPath(), "wait-ready", "--timeout", "600", "--pid", std::to_string(agent.pid())});
    EXPECT_EQ(waiter->WaitExit(), 1);
    EXPECT_NE(waiter->Stderr().find("kvspl: the agent (process "), std::string::npos)
        << waiter->Stderr();
    if (!collected) {
      EXPECT_EQ(agent.WaitExit(), 0);
    }
  }
}

TEST(WaitReadyTest, RejectsANegativeTimeOut) {
  AgentProcess sandbox;
  auto waiter = sandbox.Spawn({KvsplPath(), "wait-ready", "--timeout", "-1"});
  const auto code = waiter->WaitExit();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(*code, 1) << "a usage error is not a time-out";
}

}  // namespace
}  // namespace kvspl::test
