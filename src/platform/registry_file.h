// RegistryFile: the machine registry as the agent sees it on Linux, read from one file in the
// registry editor's export format.
//
//   Windows Registry Editor Version 5.00        (or REGEDIT4)
//   ; a comment
//   [HKEY_LOCAL_MACHINE\Software\Kalvera]
//   "ProcessTavoSpoolFiles"=dword:00000001
//   "SomeText"="with \"escapes\" and \\ backslashes"
//   "Bytes"=hex:01,00,00,00
//
// The file is UTF-8 (a BOM allowed) or UTF-16LE with a BOM, as the registry editor writes it.
// Key paths and value names compare without letter case, as in the registry; "HKLM" stands for
// HKEY_LOCAL_MACHINE. A key exists when it, or a key below it, has a section. A value given twice
// takes its last value, as an import would. Lines that cannot be understood are skipped and
// recorded as problems with their line numbers; nothing here throws.
//
// The agent reads the file afresh at every read, so an edit applies at the next read.

#ifndef KVSPL_PLATFORM_REGISTRY_FILE_H_
#define KVSPL_PLATFORM_REGISTRY_FILE_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct RegistryValue {
  enum class Kind { kDword, kQword, kString, kBinary, kOther };
  std::u16string name;  // as spelt where it was last set; empty for the default value
  Kind kind = Kind::kOther;
  uint64_t number = 0;         // kDword, kQword
  std::u16string text;         // kString (also hex(1) and hex(2) data)
  std::vector<uint8_t> bytes;  // kBinary and kOther: the raw data
  int line = 0;                // where the value was set
};

struct RegistryFileProblem {
  int line = 0;      // 0 for the file as a whole
  std::string text;  // the line as read (UTF-8)
  std::string reason;
};

class RegistryFile {
 public:
  // Reads and parses `path`. A file that cannot be read gives an unreadable RegistryFile whose
  // open_error() says why.
  static RegistryFile Load(const std::string& path);
  // Parses text already in memory (the raw bytes of a file).
  static RegistryFile Parse(std::string_view bytes);

  // A readable store without keys, to be filled with SetValue: the settings of a system that
  // keeps them elsewhere (the Windows registry).
  static RegistryFile Empty();
  // Sets `value` (replacing one of the same name, letter case aside) in `key`, a full key path
  // such as "HKEY_LOCAL_MACHINE\Software\Kalvera", creating the key when it is new.
  void SetValue(std::u16string_view key, RegistryValue value);
  // Creates `key` without values when it is new.
  void AddKey(std::u16string_view key);

  bool readable() const { return readable_; }
  const std::string& open_error() const { return open_error_; }

  // `key` is a full path such as "HKEY_LOCAL_MACHINE\Software\Kalvera".
  bool HasKey(std::u16string_view key) const;
  // Null when the key or the value is absent.
  const RegistryValue* Find(std::u16string_view key, std::u16string_view name) const;
  // Names of the values of `key` itself, as spelt where each was last set, in folded-name order.
  std::vector<std::u16string> ValueNames(std::u16string_view key) const;
  // Names of the keys directly below `key`, as first spelt in the file.
  std::vector<std::u16string> SubKeys(std::u16string_view key) const;

  const std::vector<RegistryFileProblem>& problems() const { return problems_; }

 private:
  struct Key {
    std::u16string spelling;
    std::map<std::u16string, RegistryValue> values;  // by folded name
  };

  bool readable_ = false;
  std::string open_error_;
  std::map<std::u16string, Key> keys_;  // by folded, normalised path
  std::vector<RegistryFileProblem> problems_;

  friend class RegistryFileParser;
};

// Normalises a key path for lookups: folds letter case, turns a leading "HKLM" into
// "HKEY_LOCAL_MACHINE", drops doubled and trailing backslashes.
std::u16string NormaliseRegistryPath(std::u16string_view path);

#endif  // KVSPL_PLATFORM_REGISTRY_FILE_H_
