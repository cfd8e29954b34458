/*
 * Checks which user name CupsUserSetting picks out of configuration text passed as strings.
 */
#include "cups/agent_user.h"

#include <gtest/gtest.h>

namespace {

TEST(AgentUserTest, ReadsTheUserLineOfCupsFilesConf) {
  EXPECT_EQ(CupsUserSetting("# User root\nSystemGroup lpadmin\nUser cupsuser\nGroup lp\n"),
            "cupsuser");
  // UserName comes last yet does not count: the whole keyword must match, in either case.
  EXPECT_EQ(CupsUserSetting("user\tlp2  \r\nUserName x\n"), "lp2");
  // The last one counts, as in cupsd.
  EXPECT_EQ(CupsUserSetting("User a\nUser b"), "b");
  EXPECT_EQ(CupsUserSetting("SystemGroup lpadmin\n"), "");
  EXPECT_EQ(CupsUserSetting(""), "");
}

}  // namespace
