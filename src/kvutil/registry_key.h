// RegistryKey: read access to the machine's settings under HKEY_LOCAL_MACHINE.
//
// The agent reads its settings and never writes them. They come from the machine's settings store
// (platform/machine_settings.h: a registry export file on Linux, the registry on Windows); every
// open and every value read loads it afresh, so an edit applies at the next read. A store that
// cannot be read is a key that cannot be opened.
//
//   RegistryKey root(RegistryRoot::kLocalMachine, false);
//   RegistryKey settings(RegistryRoot::kLocalMachine, false);
//   if (RegistryKey::OpenRegistryKey(settings, root, u"Software\\Kalvera", kKeyRead)) {
//     bool on = settings.GetBooleanValue(u"ProcessTavoSpoolFiles", true);
//   }
//
// Value types: a boolean reads a dword or qword (non-zero is true), a text ("1", "true", "yes",
// "on" / "0", "false", "no", "off", any letter case) or hex bytes (any non-zero byte is true). A
// long reads a dword (as a signed 32-bit number), a qword within the 32-bit range, a decimal text
// or 4 hex bytes (little-endian). A value of another type reads as absent: the default applies.

#ifndef KVSPL_KVUTIL_REGISTRY_KEY_H_
#define KVSPL_KVUTIL_REGISTRY_KEY_H_

#include <cstdint>
#include <string>

#include "base/ckstring.h"

enum class RegistryRoot { kLocalMachine };

// The access mask the agent opens its keys with (KEY_READ).
inline constexpr uint32_t kKeyRead = 0x20019;

// How a value came to be what a Get*Value call returned; for diagnostics (`kvspl config`).
struct RegistryReading {
  enum class Source { kStored, kNoRegistryFile, kNoKey, kNoValue, kWrongType };
  Source source = Source::kNoKey;
  int line = 0;        // line of the stored value, where there is one
  std::string detail;  // why the default applies, in words
};

class RegistryKey {
 public:
  // The root key. The flag is the library's and has no effect here; the agent passes false.
  RegistryKey(RegistryRoot root, bool flag);

  // Opens `name` below `parent` into `key`. True when the registry file can be read and holds
  // the key; `key` then reads values from it. The access mask is accepted for the record: keys
  // are always opened for reading.
  static bool OpenRegistryKey(RegistryKey& key, const RegistryKey& parent, const CKString& name,
                              uint32_t access);

  // Returns `name` below `parent`, opened for reading. Throws KalveraException when the registry
  // cannot be read. A key that the file does not hold comes back open and empty: every value
  // reads as absent (nothing is ever written, so nothing is created).
  static RegistryKey CreateRegistryKey(const RegistryKey& parent, const CKString& name,
                                       uint32_t access, bool flag);

  bool IsOpen() const { return open_; }
  const std::u16string& path() const { return path_; }

  bool GetBooleanValue(const CKString& name, bool fallback,
                       RegistryReading* reading = nullptr) const;
  int32_t GetLongValue(const CKString& name, int32_t fallback,
                       RegistryReading* reading = nullptr) const;
  CKString GetStringValue(const CKString& name, const CKString& fallback,
                          RegistryReading* reading = nullptr) const;

  // Closes the key; later reads give the defaults.
  void Close() { open_ = false; }

 private:
  RegistryKey() = default;

  std::u16string path_;
  bool open_ = false;
};

#endif  // KVSPL_KVUTIL_REGISTRY_KEY_H_
