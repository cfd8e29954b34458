/*
 * Reads typed values from a registry text file and checks the value, the default and the reported
 * source of each. Tests write the file with Write(), open a key with Open() and then ask for
 * booleans, numbers or strings. RegistryReading tells why a result came out as it did, down to the
 * line in the file. Two tests also load the file through RegistryFile to see which lines were not
 * understood. An open key does not hold a snapshot: later edits of the file are seen at the next
 * read.
 */
#include "kvutil/registry_key.h"

#include <gtest/gtest.h>

#include "kvutil/kalvera_exception.h"
#include "platform/registry_file.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

class RegistryKeyTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { WriteFile(file_, text); }

  // Returns false when the key cannot be opened, which some tests expect; key stays usable and
  // then hands out defaults.
  bool Open(RegistryKey& key, const char16_t* name = u"Software\\Kalvera") {
    RegistryKey root(RegistryRoot::kLocalMachine, false);
    return RegistryKey::OpenRegistryKey(key, root, name, kKeyRead);
  }

  // The file's path needs the directory, and the environment needs the path, so this order must be
  // kept.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "registry.reg";
  ScopedEnv env_{"KVSPL_REGISTRY", file_.string()};
};

TEST_F(RegistryKeyTest, ReadsTypedValuesWithoutLetterCase) {
  Write(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; settings of the agent\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvera]\r\n"
      "\"ProcessTavoSpoolFiles\"=dword:00000000\r\n"
      "\"DelayCheckingVelloJobStatus\"=dword:000007d0\r\n"
      "\"Negative\"=dword:ffffffff\r\n"
      "\"TextTrue\"=\"Yes\"\r\n"
      "\"TextNumber\"=\"-15\"\r\n"
      "\"HexFlag\"=hex:00,01\r\n"
      "\"HexLong\"=hex:d0,07,\\\r\n"
      "  00,00\r\n"
      "\"Quoted\"=\"a \\\"b\\\" \\\\ c\"\r\n"
      "\"Twice\"=dword:1\r\n"
      "\"twice\"=dword:2\r\n");
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  // The file writes SOFTWARE in capitals; neither key names nor value names depend on case.
  ASSERT_TRUE(Open(key, u"software\\kalvera"));
  EXPECT_FALSE(key.GetBooleanValue(u"processtavospoolfiles", true));
  // 0x7d0 is 7 * 256 + 208 = 2000.
  EXPECT_EQ(key.GetLongValue(u"DelayCheckingVelloJobStatus", 0), 2000);
  // A dword is read as signed, so 0xffffffff is -1.
  EXPECT_EQ(key.GetLongValue(u"Negative", 0), -1);
  EXPECT_TRUE(key.GetBooleanValue(u"TextTrue", false));
  EXPECT_EQ(key.GetLongValue(u"TextNumber", 0), -15);
  // The bytes are 00,01: one nonzero byte is enough for true, even if the first is zero.
  EXPECT_TRUE(key.GetBooleanValue(u"HexFlag", false));
  // Hex bytes are little-endian, d0 + 07 * 256 = 2000, and the backslash at the end of the line
  // continues the list on the next one.
  EXPECT_EQ(key.GetLongValue(u"HexLong", 0), 2000);
  EXPECT_EQ(key.GetStringValue(u"Quoted", u"").str(), u"a \"b\" \\ c");
  // The two names differ just in case, so they are the same value and the later line wins.
  EXPECT_EQ(key.GetLongValue(u"Twice", 0), 2);

  RegistryReading how;
  EXPECT_TRUE(key.GetBooleanValue(u"Absent", true, &how));
  EXPECT_EQ(how.source, RegistryReading::Source::kNoValue);
  EXPECT_EQ(key.GetLongValue(u"DelayCheckingVelloJobStatus", 0, &how), 2000);
  EXPECT_EQ(how.source, RegistryReading::Source::kStored);
  EXPECT_EQ(how.line, 6);
}

TEST_F(RegistryKeyTest, WrongTypesAndBrokenLinesGiveDefaults) {
  Write(
      "REGEDIT4\n"
      "[HKLM\\Software\\Kalvera]\n"
      "\"ProcessTavoSpoolFiles\"=\"maybe\"\n"
      "\"DelayCheckingVelloJobStatus\"=\"soon\"\n"
      "\"Broken\"=dword:xyz\n"
      "\"Unclosed=dword:1\n"
      "garbage\n"
      "\"DoNotDeleteTavoSpoolFiles\"=dword:1\n");
  // The file says HKLM, the short form, which must lead to the same root.
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  ASSERT_TRUE(Open(key));
  RegistryReading how;
  EXPECT_TRUE(key.GetBooleanValue(u"ProcessTavoSpoolFiles", true, &how));
  EXPECT_EQ(how.source, RegistryReading::Source::kWrongType);
  EXPECT_EQ(how.line, 3);
  EXPECT_EQ(key.GetLongValue(u"DelayCheckingVelloJobStatus", 7), 7);
  EXPECT_FALSE(key.GetBooleanValue(u"Broken", false));
  // A broken line does not spoil the lines after it.
  EXPECT_TRUE(key.GetBooleanValue(u"DoNotDeleteTavoSpoolFiles", false));

  const RegistryFile file = RegistryFile::Load(file_.string());
  std::vector<int> lines;
  for (const auto& problem : file.problems()) lines.push_back(problem.line);
  EXPECT_EQ(lines, (std::vector<int>{5, 6, 7}));
}

TEST_F(RegistryKeyTest, Utf16FileWithBom) {
  const std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\"
      u"\u05de\u05d3\u05e4\u05e1\u05ea]\r\n\"Language\"=\"he-IL\"\r\n";
  // FF FE is the byte order mark of little-endian UTF-16, so the low byte of each unit goes first
  // below: 0x05de becomes de 05.
  std::string bytes = "\xff\xfe";
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xff);
    bytes += static_cast<char>(unit >> 8);
  }
  Write(bytes);
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  ASSERT_TRUE(Open(key, u"Software\\Kalvera\\Printers\\\u05de\u05d3\u05e4\u05e1\u05ea"));
  EXPECT_EQ(key.GetStringValue(u"Language", u"").str(), u"he-IL");
  // The parent exists because a key below it does.
  RegistryKey parent(RegistryRoot::kLocalMachine, false);
  EXPECT_TRUE(Open(parent));
  const RegistryFile file = RegistryFile::Load(file_.string());
  // The subkey comes back by its bare name, without the path above it.
  EXPECT_EQ(file.SubKeys(u"HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers"),
            (std::vector<std::u16string>{u"\u05de\u05d3\u05e4\u05e1\u05ea"}));
  EXPECT_TRUE(file.problems().empty());
}

TEST_F(RegistryKeyTest, MissingFileOrKey) {
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  RegistryReading how;
  EXPECT_FALSE(Open(key));  // no file at all
  EXPECT_TRUE(key.GetBooleanValue(u"ProcessTavoSpoolFiles", true, &how));
  // The default alone would not tell a missing file from a missing value; the source does.
  EXPECT_EQ(how.source, RegistryReading::Source::kNoRegistryFile);
  RegistryKey root(RegistryRoot::kLocalMachine, false);
  // Creating a key needs a registry file, even an unrelated one. Without it the call throws, where
  // opening just returns false.
  EXPECT_THROW(RegistryKey::CreateRegistryKey(root, u"Software\\Kalvera", kKeyRead, false),
               KalveraException);

  Write("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Software\\Other]\n");
  EXPECT_FALSE(Open(key));
  // Now that a file exists, this succeeds although the key is not in it. Reads then give the
  // default and report kNoKey.
  RegistryKey created = RegistryKey::CreateRegistryKey(root, u"Software\\Kalvera", kKeyRead, false);
  EXPECT_FALSE(created.GetBooleanValue(u"DoNotClearTavoSpoolDirectory", false, &how));
  EXPECT_EQ(how.source, RegistryReading::Source::kNoKey);
}

TEST_F(RegistryKeyTest, EditsApplyAtTheNextRead) {
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n\"ProcessTavoSpoolFiles\"=dword:1\n");
  RegistryKey key(RegistryRoot::kLocalMachine, false);
  ASSERT_TRUE(Open(key));
  EXPECT_TRUE(key.GetBooleanValue(u"ProcessTavoSpoolFiles", true));
  Write("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n\"ProcessTavoSpoolFiles\"=dword:0\n");
  // The default is true, so false can come just from the edited file, read through the key opened
  // before the edit.
  EXPECT_FALSE(key.GetBooleanValue(u"ProcessTavoSpoolFiles", true));
}

}  // namespace
}  // namespace kvspl::test
