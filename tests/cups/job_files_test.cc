#include "cups/job_files.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::MatchesRegex;

// The backend names a job's files as the agent reads them; a spool directory so long that the
// agent could not name them whole gets none, rather than files the agent would never take up.
TEST(JobFilesTest, NamesTheTwoFilesAsTheAgentReadsThemOrNone) {
  const auto files = JobFiles::ForJob("/var/spool/kvspl/Office/", "42");
  ASSERT_TRUE(files);
  EXPECT_THAT(files->ticketName, MatchesRegex("CUPS42-[0-9a-f]{8}\\.TKT"));
  EXPECT_EQ(files->ticket, "/var/spool/kvspl/Office/" + files->ticketName);
  EXPECT_EQ(files->print, files->ticket.substr(0, files->ticket.size() - 4) + ".PRN");

  EXPECT_FALSE(JobFiles::ForJob("/" + std::string(240, 'd') + "/", "42"));
}

}  // namespace
