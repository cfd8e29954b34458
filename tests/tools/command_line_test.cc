// kvspl's own command line: what a caller learns from the exit status and the one error line when
// the command line itself is wrong.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each row holds the arguments after the program name and a text the error line must contain. An
// unknown subcommand is reported even when --help follows it, and a bad option value such as -1
// has to appear in the message.
TEST(CommandLineTest, UsageErrorsExitWithTwoAndOnePrefixedLine) {
  TempDir dir;
  const std::string spool = dir.path().string();
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "a subcommand is required"},
      {{"bogus"}, "unknown subcommand 'bogus'"},
      {{"bogus", "--help"}, "unknown subcommand 'bogus'"},
      {{"--bogus"}, "--bogus"},
      {{"submit"}, "spool_dir"},
      {{"submit", spool, "--port-type", "parallel"}, "parallel"},
      {{"submit", spool, "--no-such-option"}, "--no-such-option"},
      {{"ticket"}, "file"},
      {{"ticket", "a.TKT", "b.TKT"}, "b.TKT"},
      {{"wait-ready", "--timeout", "-1"}, "-1"},
      {{"wait-ready", "--pid", "0"}, "0"},
      {{"config", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KvsplPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, StartsWith("kvspl: "));
    EXPECT_THAT(result.err, HasSubstr(c.says));
    // The first newline must also be the last character, which means exactly one finished line.
    // Empty output would pass this comparison, since npos equals size() - 1 there; the prefix
    // check above is what rules that case out.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Two rows pass this existing directory to submit, so an empty listing shows that the refused
  // calls wrote nothing into it.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

// Help and version go to standard output and leave standard error empty, the reverse of the usage
// errors above.
TEST(CommandLineTest, HelpAndVersionExitWithZero) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--help"}, "wait-ready"},
      {{"-h"}, "seal-token"},
      {{"submit", "--help"}, "--port-type"},
      {{"--version"}, "kvspl "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {KvsplPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProgramResult result = RunProgram(argv);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_THAT(result.out, HasSubstr(c.says));
    EXPECT_EQ(result.err, "");
  }
}

}  // namespace
}  // namespace kvspl::test
