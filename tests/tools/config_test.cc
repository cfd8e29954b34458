/*
 * Runs the program at KvsplPath() with the argument "config" in a child process and checks the
 * text it prints. Each test prepares what KVSPL_REGISTRY points at (a file, nothing, or a
 * directory), sets that variable before RunProgram, and expects exit code 0 even when the registry
 * cannot be read. Columns are padded with spaces, so expected lines are compared after LineOf or
 * Squeezed has reduced the padding. The "at line N" texts count from 1 in the registry text a test
 * writes, so adding a line there shifts the expectations below it.
 */
#include <gtest/gtest.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// The output line of one setting, without its run of padding.
std::string LineOf(const std::string& output, const std::string& name) {
  // The leading newline pins the name to the start of a line, so indented lines and the very first
  // line of the output never match. The space after it keeps a name from matching a longer one
  // that begins with it.
  const size_t start = output.find("\n" + name + " ");
  if (start == std::string::npos) return "";
  // With the match at 10 and the next newline at 40, this takes the 29 characters from 11 to 39.
  // Without a further newline the length is huge and substr stops at the end of the output.
  const std::string line = output.substr(start + 1, output.find('\n', start + 1) - start - 1);
  std::string squeezed;
  for (char c : line) {
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
  }
  return squeezed;
}

TEST(ConfigTest, ShowsEffectiveValuesTheirSourcesAndUnreadableLines) {
  TempDir dir;
  const auto file = dir / "registry.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n"
            "\"ProcessTavoSpoolFiles\"=dword:00000000\n"
            "\"DelayCheckingVelloJobStatus\"=\"soon\"\n"
            "\"DoNotClearTavoSpoolDirectory\"=\"yes\"\n"
            "this is no registry line\x1b[2J\n");
  ScopedEnv registry("KVSPL_REGISTRY", file.string());
  const ProgramResult result = RunProgram({KvsplPath(), "config"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string& out = result.out;
  EXPECT_NE(out.find("registry file: " + file.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(LineOf(out, "ProcessTavoSpoolFiles"), "ProcessTavoSpoolFiles false stored at line 4");
  EXPECT_EQ(LineOf(out, "DelayCheckingVelloJobStatus"),
            "DelayCheckingVelloJobStatus 0 ms default: wrong type at line 5");
  EXPECT_EQ(LineOf(out, "DoNotClearTavoSpoolDirectory"),
            "DoNotClearTavoSpoolDirectory true stored at line 6");
  EXPECT_EQ(LineOf(out, "DoNotDeleteTavoSpoolFiles"),
            "DoNotDeleteTavoSpoolFiles false default: value not set");
  // A level is a plain number, without a unit.
  EXPECT_EQ(LineOf(out, "JobLogLevel"), "JobLogLevel 2 default: value not set");
  // Stops at the opening parenthesis, so the wording of the reason is left free. The doubled
  // backslash expects four visible characters, \x1b, in place of the escape byte.
  EXPECT_NE(out.find("  line 7: this is no registry line\\x1b[2J ("), std::string::npos)
      << "the broken line, with its control characters escaped:\n"
      << out;
}

TEST(ConfigTest, MissingFileOrKeyGivesTheDefaults) {
  TempDir dir;
  const struct {
    std::string content;  // empty: no file
    std::string source;
  } cases[] = {
      {"", "default: no registry file"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"X\"=dword:1\n", "default: no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto file = dir / "registry.reg";
    // Both cases use the same path, so each starts without a file; removing one that does not
    // exist is no error.
    std::filesystem::remove(file);
    if (!c.content.empty()) WriteFile(file, c.content);
    ScopedEnv registry("KVSPL_REGISTRY", file.string());
    const ProgramResult result = RunProgram({KvsplPath(), "config"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(LineOf(result.out, "ProcessTavoSpoolFiles"), "ProcessTavoSpoolFiles true " + c.source)
        << result.out;
    // A missing file or key is an ordinary state and must not be reported as a read failure.
    EXPECT_EQ(result.out.find("could not be read"), std::string::npos);
  }
}

// The output with every run of blanks made one, for comparing indented lines.
std::string Squeezed(const std::string& output) {
  // Newlines are kept, so several consecutive lines can be matched as one block, and an indent of
  // any width becomes a single space.
  std::string squeezed;
  for (char c : output) {
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += c;
  }
  return squeezed;
}

// The misspelt "Langauge" must stay so: it shows that an unknown name is listed, not dropped. The
// lower-case "snmpstatus" is still recognised and printed as SnmpStatus.
TEST(ConfigTest, ShowsTheValuesOfEveryPrinter) {
  TempDir dir;
  const auto file = dir / "registry.reg";
  WriteFile(file,
            "REGEDIT4\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Office]\n"
            "\"Language\"=\"de-DE\"\n"
            "\"Feature1049\"=dword:00000001\n"
            "\"feature7\"=\"many\"\n"
            "\"Langauge\"=\"he\"\n"
            "\"snmpstatus\"=dword:00000001\n"
            "\"confirmwithpjl\"=dword:00000001\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Lab 2]\n");
  ScopedEnv registry("KVSPL_REGISTRY", file.string());
  const ProgramResult result = RunProgram({KvsplPath(), "config"});
  EXPECT_EQ(result.exit_code, 0);
  const std::string out = Squeezed(result.out);
  EXPECT_NE(out.find("\nOffice\n"
                     " Language de-DE stored at line 3\n"
                     " Feature1049 1 stored at line 4\n"
                     " feature7 0 default: wrong type at line 5\n"
                     " Langauge - not read by the agent (at line 6)\n"
                     " SnmpStatus true stored at line 7\n"
                     " SnmpCommunity public default: value not set\n"),
            std::string::npos)
      << result.out;
  // Searched apart from the block above, so settings printed between the two are not fixed here.
  EXPECT_NE(out.find(" ConfirmWithPjl true stored at line 8\n"
                     " PjlConfirmTimeoutSeconds 3600 s default: value not set\n"),
            std::string::npos)
      << result.out;
  // A printer key without values is still listed, with defaults.
  EXPECT_NE(out.find("\nLab 2\n Language (locale) default: value not set\n"), std::string::npos)
      << result.out;
}

// A directory exists but cannot be read as a file, which gives a different source text from a
// missing file.
TEST(ConfigTest, SaysWhyTheRegistryFileCannotBeRead) {
  TempDir dir;
  ScopedEnv registry("KVSPL_REGISTRY", dir.path().string());
  const ProgramResult result = RunProgram({KvsplPath(), "config"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("(cannot read " + dir.path().string() + ": it is a directory)"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(LineOf(result.out, "ProcessTavoSpoolFiles"),
            "ProcessTavoSpoolFiles true default: registry file unreadable");
}

}  // namespace
}  // namespace kvspl::test
