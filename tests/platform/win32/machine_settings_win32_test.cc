/*
 * Checks that settings below HKLM\Software\Kalvera are loaded with their types and contents
 * intact, and that RegistryKey reads the same place live or falls back to the caller's default. A
 * helper object writes real registry values under a key named after the process id and deletes
 * them when the test ends, so the account running the tests needs write access to that part of
 * HKLM. Values have to be written before LoadMachineSettings is called for the loaded settings to
 * contain them.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvutil/registry_key.h"
#include "platform/machine_settings.h"

namespace kvspl::test {
namespace {

constexpr const wchar_t* kKalvera = L"Software\\Kalvera";

// A key of the test's own below HKLM\Software\Kalvera, removed again with everything under it;
// the Kalvera key too when the test made it.
class TestKey {
 public:
  // Whether the Kalvera key exists is recorded before the test writes anything, since the
  // destructor relies on it. The delete clears what an earlier run with the same process id may
  // have left; its result is ignored because normally there is nothing to delete.
  explicit TestKey(const std::wstring& name) : name_(name) {
    HKEY probe = nullptr;
    kalvera_existed_ =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKalvera, 0, KEY_READ, &probe) == ERROR_SUCCESS;
    if (probe != nullptr) RegCloseKey(probe);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Path().c_str());
  }
  ~TestKey() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, Path().c_str());
    // This removes the whole Kalvera tree, real settings included, so it must depend on the key
    // having been absent at construction.
    if (!kalvera_existed_) RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKalvera);
  }
  // A copy would delete the same keys a second time, possibly while the other object's test still
  // uses them.
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  std::wstring Path(const std::wstring& below = L"") const {
    // With the name "t", Path(L"Printers") gives Software\Kalvera\t\Printers, and an empty
    // argument gives Software\Kalvera\t with no trailing backslash.
    return std::wstring(kKalvera) + L"\\" + name_ + (below.empty() ? L"" : L"\\" + below);
  }

  // Sets a value of `type` in the key `below` (created when new); false when the registry
  // refused.
  bool Set(const std::wstring& below, const std::wstring& value, DWORD type, const void* data,
           DWORD size) {
    HKEY key = nullptr;
    // RegCreateKeyExW also creates missing keys along the path, so "Printers\Office Printer" needs
    // no separate step for "Printers".
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, Path(below).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    const bool set = RegSetValueExW(key, value.c_str(), 0, type, static_cast<const BYTE*>(data),
                                    size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
  }
  bool SetText(const std::wstring& below, const std::wstring& value, DWORD type,
               const std::wstring& text) {
    // The registry takes the size in bytes with the terminating NUL counted: "de" is (2 + 1) * 2 =
    // 6 bytes.
    return Set(below, value, type, text.c_str(),
               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

 private:
  std::wstring name_;
  bool kalvera_existed_ = false;
};

// The key below HKEY_LOCAL_MACHINE, as RegistryKey opens it.
CKString SettingsPath(const std::u16string& below) {
  // Leaves out the root's name, because RegistryKey gets the root as a separate object; lookups in
  // a RegistryFile need the form FullPath builds.
  return CKString(std::u16string_view(u"Software\\Kalvera\\" + below));
}

std::u16string FullPath(const std::u16string& below) {
  return u"HKEY_LOCAL_MACHINE\\Software\\Kalvera\\" + below;
}

TEST(MachineSettingsTest, ReadsTheRegistryUnderKalveraWithItsTypes) {
  TestKey key(L"kvspl-settings-test-" + std::to_wstring(GetCurrentProcessId()));
  // As a signed 32-bit number this is -2, which the read through GetLongValue below expects, while
  // the loaded settings keep it as 4294967294.
  const DWORD dword = 0xfffffffe;
  const uint64_t qword = 0x0123456789abcdefULL;
  const uint8_t binary[] = {0x00, 0x01, 0xfe, 0xff};
  // The literal adds a NUL of its own, making five characters or 10 bytes: "a", "b" and the empty
  // string that ends the list. The expected bytes of "List" spell out the same 10 in little-endian
  // order.
  const wchar_t multi[] = L"a\0b\0";
  ASSERT_TRUE(key.Set(L"", L"Number", REG_DWORD, &dword, sizeof(dword)));
  ASSERT_TRUE(key.Set(L"", L"Big", REG_QWORD, &qword, sizeof(qword)));
  ASSERT_TRUE(key.SetText(L"", L"Text", REG_SZ, L"B\u00fcro \"2\" \\ \u05d0"));
  ASSERT_TRUE(key.SetText(L"", L"Expandable", REG_EXPAND_SZ, L"%ProgramData%\\Kalvera"));
  ASSERT_TRUE(key.Set(L"", L"Bytes", REG_BINARY, binary, sizeof(binary)));
  ASSERT_TRUE(key.Set(L"", L"List", REG_MULTI_SZ, multi, sizeof(multi)));
  // An empty value name addresses the key's default value.
  ASSERT_TRUE(key.Set(L"", L"", REG_DWORD, &dword, sizeof(dword)));
  ASSERT_TRUE(key.SetText(L"Printers\\Office Printer", L"Language", REG_SZ, L"de"));

  // Must spell the same name as the key above, here in UTF-16 for the platform's own string types.
  const std::u16string base =
      u"kvspl-settings-test-" + CKString::FromUtf8(std::to_string(GetCurrentProcessId())).str();
  const RegistryFile settings = LoadMachineSettings();
  ASSERT_TRUE(settings.readable());
  EXPECT_TRUE(settings.HasKey(u"HKEY_LOCAL_MACHINE\\Software\\Kalvera"));
  const std::u16string path = FullPath(base);
  ASSERT_TRUE(settings.HasKey(path));

  struct Case {
    std::u16string name;
    RegistryValue::Kind kind;
    uint64_t number;
    std::u16string text;
    std::vector<uint8_t> bytes;
  };
  // Every field is compared in each case, so those that a kind does not use must be zero or empty.
  // An expandable string comes back as a plain string with %ProgramData% left unexpanded, and a
  // multi-string as raw bytes of kind kOther.
  const Case cases[] = {
      {u"Number", RegistryValue::Kind::kDword, dword, u"", {}},
      {u"number", RegistryValue::Kind::kDword, dword, u"", {}},  // names ignore letter case
      {u"", RegistryValue::Kind::kDword, dword, u"", {}},        // the key's default value
      {u"Big", RegistryValue::Kind::kQword, qword, u"", {}},
      {u"Text", RegistryValue::Kind::kString, 0, u"B\u00fcro \"2\" \\ \u05d0", {}},
      {u"Expandable", RegistryValue::Kind::kString, 0, u"%ProgramData%\\Kalvera", {}},
      {u"Bytes", RegistryValue::Kind::kBinary, 0, u"", {0x00, 0x01, 0xfe, 0xff}},
      {u"List", RegistryValue::Kind::kOther, 0, u"", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(CKString(std::u16string_view(c.name)).ToUtf8());
    const RegistryValue* value = settings.Find(path, c.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->kind, c.kind);
    EXPECT_EQ(value->number, c.number);
    EXPECT_EQ(value->text, c.text);
    EXPECT_EQ(value->bytes, c.bytes);
  }
  EXPECT_EQ(settings.Find(path, u"Missing"), nullptr);

  const std::u16string printer = path + u"\\Printers\\Office Printer";
  ASSERT_TRUE(settings.HasKey(printer));
  ASSERT_NE(settings.Find(printer, u"Language"), nullptr);
  EXPECT_EQ(settings.Find(printer, u"Language")->text, u"de");
  // Subkeys are listed by their own name, without the path above them.
  EXPECT_EQ(settings.SubKeys(path + u"\\Printers"),
            (std::vector<std::u16string>{u"Office Printer"}));

  // Read through RegistryKey as the agent does, afresh at each read.
  RegistryKey root(RegistryRoot::kLocalMachine, false);
  RegistryKey opened(RegistryRoot::kLocalMachine, false);
  ASSERT_TRUE(RegistryKey::OpenRegistryKey(opened, root, SettingsPath(base), 0));
  // The default of 0 differs from both -2 and 5, so a read that fell back could not pass.
  EXPECT_EQ(opened.GetLongValue(u"Number", 0), -2);
  const DWORD changed = 5;
  // The already opened key is used again without reopening, so getting 5 shows that the earlier
  // value was not kept.
  ASSERT_TRUE(key.Set(L"", L"Number", REG_DWORD, &changed, sizeof(changed)));
  EXPECT_EQ(opened.GetLongValue(u"Number", 0), 5);
}

TEST(MachineSettingsTest, AMissingKeyIsNoKeyAndEveryReadFallsBack) {
  // Nothing is ever set through this object; it only makes sure that no key of this name is left
  // over.
  TestKey key(L"kvspl-missing-test-" + std::to_wstring(GetCurrentProcessId()));
  const std::u16string base =
      u"kvspl-missing-test-" + CKString::FromUtf8(std::to_string(GetCurrentProcessId())).str();
  const RegistryFile settings = LoadMachineSettings();
  EXPECT_FALSE(settings.HasKey(FullPath(base)));

  RegistryKey root(RegistryRoot::kLocalMachine, false);
  RegistryKey missing(RegistryRoot::kLocalMachine, false);
  EXPECT_FALSE(RegistryKey::OpenRegistryKey(missing, root, SettingsPath(base), 0));
  RegistryReading reading;
  // The key object remains usable after the failed open and returns the default. The reading tells
  // this apart from a stored 42, by giving kNoKey as the source.
  EXPECT_EQ(missing.GetLongValue(u"Number", 42, &reading), 42);
  EXPECT_EQ(reading.source, RegistryReading::Source::kNoKey);
}

}  // namespace
}  // namespace kvspl::test
