/*
 * Reads numbered printer features out of a registry text file and checks the value and the found
 * flag. The fixture points KVSPL_REGISTRY at a file in a temporary directory, and each test writes
 * that file before or between its reads. A lookup goes from a Printer through
 * DeviceSettingsManager to its attribute list, which maps the feature id to a value named
 * "Feature" plus the number under the printer's key.
 */
#include "kvutil/device_settings_manager.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Builds the whole chain anew for each lookup, so one case cannot influence the next. A null found
// means that the caller does not want the flag.
int32_t Feature(const char16_t* printer_name, uint32_t id, bool* found = nullptr) {
  const Printer printer(printer_name, false);
  DeviceSettingsManager settings(printer);
  return settings.GetAttributeBytesIndexedListRef().GetIntegerValue(AttributeBytesFeatureId(id),
                                                                    found);
}

class DeviceSettingsManagerTest : public ::testing::Test {
 protected:
  // The order of these members matters: registry_ is built from dir_, and env_ from registry_.
  TempDir dir_;
  std::filesystem::path registry_ = dir_ / "registry.reg";
  ScopedEnv env_{"KVSPL_REGISTRY", registry_.string()};
};

TEST_F(DeviceSettingsManagerTest, FeaturesComeFromThePrintersKey) {
  // The same feature is 7 for Office, 2 for Lobby and 9 in the parent key, so a value taken from
  // the wrong key shows up.
  WriteFile(registry_,
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Office]\r\n"
            "\"Feature1049\"=dword:00000007\r\n"
            "\"Feature7\"=dword:ffffffff\r\n"
            "\"Feature12\"=\"120\"\r\n"
            "\"Feature13\"=\"lots\"\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Lobby]\r\n"
            "\"feature1049\"=dword:00000002\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\r\n"
            "\"Feature1049\"=dword:00000009\r\n");
  struct Case {
    const char16_t* printer;
    uint32_t id;
    int32_t value;
    bool found;
  };
  // Ids 104 and 10490 are a shortened and a lengthened 1049: the number in the name must match as
  // a whole.
  const Case cases[] = {
      {u"Office", kCloudPrintFeature, 7, true},
      {u"office", kCloudPrintFeature, 7, true},  // key names ignore letter case
      {u"Lobby", kCloudPrintFeature, 2, true},
      {u"Office", 7, -1, true},  // a dword is a signed 32-bit number
      {u"Office", 12, 120, true},
      {u"Office", 13, 0, false},  // not a number
      {u"Office", 104, 0, false},
      {u"Office", 10490, 0, false},
      {u"Basement", kCloudPrintFeature, 0,
       false},  // no key of its own; the parent's value is not it
      {u"", kCloudPrintFeature, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << CKString(c.printer).ToUtf8() << " feature " << c.id);
    // Starts as the opposite of the expected answer, so a call that leaves the flag alone fails.
    bool found = !c.found;
    EXPECT_EQ(Feature(c.printer, c.id, &found), c.value);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(Feature(c.printer, c.id), c.value);  // no flag asked for
  }
}

TEST_F(DeviceSettingsManagerTest, ReadAfreshAndZeroWithoutARegistry) {
  const Printer printer(u"Office", false);
  DeviceSettingsManager settings(printer);
  // This one reference is used across both rewrites of the file, so the values 0, 1 and 3 can
  // differ just because each read goes back to the file.
  const AttributeBytesIndexedList& features = settings.GetAttributeBytesIndexedListRef();
  const AttributeBytesFeatureId cloud(kCloudPrintFeature);

  EXPECT_EQ(features.GetIntegerValue(cloud, nullptr), 0);  // no registry file
  WriteFile(registry_,
            "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Office]\n"
            "\"Feature1049\"=dword:00000001\n");
  EXPECT_EQ(features.GetIntegerValue(cloud, nullptr), 1);
  WriteFile(registry_,
            "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Office]\n"
            "\"Feature1049\"=dword:00000003\n");
  EXPECT_EQ(features.GetIntegerValue(cloud, nullptr), 3);
}

}  // namespace
}  // namespace kvspl::test
