// The machine's settings on Windows: the registry itself. HKEY_LOCAL_MACHINE\Software\Kalvera and
// every key below it are read afresh at each call into a RegistryFile, so the agent looks its
// values up the same way on both systems.
//
// Types map as the export format's do: REG_DWORD and REG_QWORD are numbers, REG_SZ and
// REG_EXPAND_SZ text (up to the first NUL, not expanded), REG_BINARY bytes; anything else, and a
// number of the wrong size, is kept as raw bytes of another kind. A missing Kalvera key gives a
// readable store without that key, so every read falls back to its default ("no key"); a key that
// exists but cannot be read gives an unreadable store.

#include "platform/win32/lean_windows.h"

#include <string>
#include <vector>

#include "platform/machine_settings.h"

namespace kvspl {
namespace {

constexpr const wchar_t* kSettingsKey = L"Software\\Kalvera";
constexpr const char16_t* kSettingsPath = u"HKEY_LOCAL_MACHINE\\Software\\Kalvera";
// Deeper keys than the agent ever reads are left out, so a loop of links cannot recurse forever.
constexpr int kDeepestKey = 16;

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;

  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

std::u16string FromWide(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

RegistryValue ToValue(std::u16string name, DWORD type, std::vector<uint8_t> data) {
  RegistryValue value;
  value.name = std::move(name);
  if (type == REG_DWORD && data.size() == 4) {
    value.kind = RegistryValue::Kind::kDword;
    value.number = LittleEndian(data);
  } else if (type == REG_QWORD && data.size() == 8) {
    value.kind = RegistryValue::Kind::kQword;
    value.number = LittleEndian(data);
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    value.kind = RegistryValue::Kind::kString;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (unit == 0) break;
      value.text += unit;
    }
  } else {
    value.kind = type == REG_BINARY ? RegistryValue::Kind::kBinary : RegistryValue::Kind::kOther;
    value.bytes = std::move(data);
  }
  return value;
}

// Copies the values of `key` (at `path`) and, below `depth`, its subkeys into `settings`.
// False when the key could not be read.
bool ReadKey(HKEY key, const std::u16string& path, int depth, RegistryFile& settings) {
  DWORD subkeys = 0;
  DWORD longest_subkey = 0;
  DWORD values = 0;
  DWORD longest_name = 0;
  DWORD longest_data = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longest_subkey, nullptr, &values,
                       &longest_name, &longest_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  settings.AddKey(path);

  // A value may be set between the query and the enumeration: a value that no longer fits is
  // asked for again with room for what it needs now.
  std::vector<wchar_t> name(longest_name + 1);
  std::vector<uint8_t> data(longest_data);
  for (DWORD index = 0; index < values;) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LSTATUS status = RegEnumValueW(key, index, name.data(), &name_length, nullptr, &type,
                                         data.empty() ? nullptr : data.data(), &data_size);
    if (status == ERROR_MORE_DATA) {
      name.resize(name.size() * 2 + 256);
      data.resize(data.size() * 2 + 256);
      continue;
    }
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_SUCCESS) {
      settings.SetValue(path,
                        ToValue(FromWide(name.data(), name_length), type,
                                std::vector<uint8_t>(data.begin(), data.begin() + data_size)));
    }
    ++index;
  }

  if (depth >= kDeepestKey) return true;
  std::vector<wchar_t> subkey_name(longest_subkey + 1);
  for (DWORD index = 0;;) {
    DWORD length = static_cast<DWORD>(subkey_name.size());
    const LSTATUS status =
        RegEnumKeyExW(key, index, subkey_name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) {
      subkey_name.resize(subkey_name.size() * 2 + 256);
      continue;
    }
    if (status != ERROR_SUCCESS) break;
    ++index;
    KeyHandle subkey;
    // A subkey that cannot be opened is left out, as a section the file could not parse would be.
    if (RegOpenKeyExW(key, subkey_name.data(), 0, KEY_READ, subkey.out()) != ERROR_SUCCESS) {
      continue;
    }
    ReadKey(subkey.get(), path + u'\\' + FromWide(subkey_name.data(), length), depth + 1, settings);
  }
  return true;
}

}  // namespace

RegistryFile LoadMachineSettings() {
  KeyHandle root;
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, root.out());
  if (status == ERROR_FILE_NOT_FOUND) return RegistryFile::Empty();
  RegistryFile settings = RegistryFile::Empty();
  if (status != ERROR_SUCCESS || !ReadKey(root.get(), kSettingsPath, 0, settings)) {
    return RegistryFile();  // not readable
  }
  return settings;
}

std::string MachineSettingsSource() { return "HKEY_LOCAL_MACHINE\\Software\\Kalvera (registry)"; }

bool MachineSettingsAreAFile() { return false; }

}  // namespace kvspl
