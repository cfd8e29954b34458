#include "kvutil/registry_key.h"

#include <charconv>
#include <optional>

#include "kvutil/kalvera_exception.h"
#include "platform/machine_settings.h"
#include "platform/registry_file.h"

namespace {

// An empty name stands for the parent itself; otherwise "HKEY_LOCAL_MACHINE" and "Software" give
// "HKEY_LOCAL_MACHINE\Software".
std::u16string Join(const std::u16string& parent, const CKString& name) {
  return name.IsEmpty() ? parent : parent + u'\\' + name.str();
}

// Looks a value up and fills `reading` with what was found; null when the default applies.
const RegistryValue* Lookup(const RegistryFile& file, bool open, const std::u16string& key,
                            const CKString& name, RegistryReading& reading) {
  // The checks go from the store to the key to the value, so the reading names the outermost
  // cause.
  if (!file.readable()) {
    reading.source = RegistryReading::Source::kNoRegistryFile;
    reading.detail = file.open_error();
    return nullptr;
  }
  // A closed key is reported just like a missing one, whether or not the store holds its path.
  if (!open || !file.HasKey(key)) {
    reading.source = RegistryReading::Source::kNoKey;
    reading.detail = "no key [" + CKString(std::u16string_view(key)).ToUtf8() + "]";
    return nullptr;
  }
  const RegistryValue* value = file.Find(key, name.view());
  if (value == nullptr) {
    reading.source = RegistryReading::Source::kNoValue;
    reading.detail = "value not set";
    return nullptr;
  }
  reading.source = RegistryReading::Source::kStored;
  reading.line = value->line;
  return value;
}

// Replaces the kStored result that Lookup recorded, because the value exists but the caller gets
// the fallback.
void WrongType(RegistryReading& reading, const RegistryValue& value, const char* wanted) {
  reading.source = RegistryReading::Source::kWrongType;
  reading.line = value.line;
  reading.detail = std::string("value at line ") + std::to_string(value.line) + " is not " + wanted;
}

// Folds ASCII letters only and does not trim: "YES" is true, while " yes" matches neither list and
// gives nothing.
std::optional<bool> TextAsBoolean(const std::u16string& text) {
  std::string folded;
  for (char16_t unit : text) {
    if (unit > 0x7F) return std::nullopt;
    folded += static_cast<char>((unit >= u'A' && unit <= u'Z') ? unit - u'A' + u'a' : unit);
  }
  if (folded == "1" || folded == "true" || folded == "yes" || folded == "on") return true;
  if (folded == "0" || folded == "false" || folded == "no" || folded == "off") return false;
  return std::nullopt;
}

std::optional<int32_t> TextAsLong(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) {
    if (unit > 0x7F) return std::nullopt;
    narrow += static_cast<char>(unit);
  }
  int64_t value = 0;
  const char* end = narrow.data() + narrow.size();
  auto [ptr, ec] = std::from_chars(narrow.data(), end, value);
  // The whole text must be one number: "12 " stops before the end, and a text beyond 64 bits sets
  // an error code.
  if (narrow.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  // The range joins signed and unsigned 32-bit numbers, so a text may write a value either way:
  // "4294967295" passes and becomes -1 below.
  if (value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<bool> AsBoolean(const RegistryValue& value) {
  switch (value.kind) {
    case RegistryValue::Kind::kDword:
    case RegistryValue::Kind::kQword:
      return value.number != 0;
    case RegistryValue::Kind::kString:
      return TextAsBoolean(value.text);
    case RegistryValue::Kind::kBinary:
      // One to eight bytes count as a number; their order is irrelevant, as only being non-zero
      // matters. An empty or longer value has no boolean meaning.
      if (!value.bytes.empty() && value.bytes.size() <= 8) {
        for (uint8_t byte : value.bytes) {
          if (byte != 0) return true;
        }
        return false;
      }
      return std::nullopt;
    case RegistryValue::Kind::kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int32_t> AsLong(const RegistryValue& value) {
  switch (value.kind) {
    case RegistryValue::Kind::kDword:
      // Keeps the 32 bits and reads them as signed: 0xFFFFFFFF gives -1.
      return static_cast<int32_t>(static_cast<uint32_t>(value.number));
    case RegistryValue::Kind::kQword: {
      const auto number = static_cast<int64_t>(value.number);
      // Unlike a dword, a qword is not wrapped: 4294967295 is refused here and leads to the
      // fallback.
      if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<int32_t>(number);
      return std::nullopt;
    }
    case RegistryValue::Kind::kString:
      return TextAsLong(value.text);
    case RegistryValue::Kind::kBinary:
      if (value.bytes.size() == 4) {
        uint32_t number = 0;
        // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513.
        for (size_t i = 0; i < 4; ++i) number |= uint32_t{value.bytes[i]} << (8 * i);
        return static_cast<int32_t>(number);
      }
      return std::nullopt;
    case RegistryValue::Kind::kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

// Numbers are not turned into text, so a dword read as a string gives the fallback.
std::optional<CKString> AsText(const RegistryValue& value) {
  if (value.kind != RegistryValue::Kind::kString) return std::nullopt;
  return CKString(std::u16string_view(value.text));
}

// Reads value `name` of the key at `key` through `convert`, which gives nothing for a value
// whose type does not fit (`expected` names the type for `kvspl config`). Every way to the
// default is recorded in `reading`.
template <typename T, typename Convert>
T ReadTypedValue(bool open, const std::u16string& key, const CKString& name, const T& fallback,
                 RegistryReading* reading, const char* expected, Convert convert) {
  RegistryReading local;
  RegistryReading& how = reading ? *reading : local;
  const RegistryFile file = kvspl::LoadMachineSettings();
  const RegistryValue* value = Lookup(file, open, key, name, how);
  if (value == nullptr) return fallback;
  if (std::optional<T> converted = convert(*value)) return *converted;
  WrongType(how, *value, expected);
  return fallback;
}

}  // namespace

RegistryKey::RegistryKey(RegistryRoot /*root*/, bool /*flag*/)
    : path_(u"HKEY_LOCAL_MACHINE"), open_(true) {}

bool RegistryKey::OpenRegistryKey(RegistryKey& key, const RegistryKey& parent, const CKString& name,
                                  uint32_t /*access*/) {
  // The path is set even when opening fails, so a later read can name the missing key in its
  // detail.
  key.path_ = Join(parent.path_, name);
  const RegistryFile file = kvspl::LoadMachineSettings();
  // Only the parent's flag counts; the parent's own path is not looked up again.
  key.open_ = parent.open_ && file.readable() && file.HasKey(key.path_);
  return key.open_;
}

RegistryKey RegistryKey::CreateRegistryKey(const RegistryKey& parent, const CKString& name,
                                           uint32_t /*access*/, bool /*flag*/) {
  const RegistryFile file = kvspl::LoadMachineSettings();
  // A missing key is no error here, in contrast to an unreadable store or a closed parent.
  if (!parent.open_ || !file.readable()) {
    throw KalveraException("cannot open registry key " + CKString(name).ToUtf8() + ": " +
                           (file.readable() ? "parent key not open" : file.open_error()));
  }
  RegistryKey key;
  key.path_ = Join(parent.path_, name);
  // Marked open without asking the store; if the key is absent, Lookup finds that out at each
  // read.
  key.open_ = true;
  return key;
}

bool RegistryKey::GetBooleanValue(const CKString& name, bool fallback,
                                  RegistryReading* reading) const {
  return ReadTypedValue(open_, path_, name, fallback, reading, "a boolean", AsBoolean);
}

int32_t RegistryKey::GetLongValue(const CKString& name, int32_t fallback,
                                  RegistryReading* reading) const {
  return ReadTypedValue(open_, path_, name, fallback, reading, "a 32-bit number", AsLong);
}

CKString RegistryKey::GetStringValue(const CKString& name, const CKString& fallback,
                                     RegistryReading* reading) const {
  return ReadTypedValue(open_, path_, name, fallback, reading, "a text", AsText);
}
