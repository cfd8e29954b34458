/*
 * Reads registry export text into an in-memory table of keys and values and answers lookups on it.
 * Load fetches the bytes and hands them to Parse, which decodes them to UTF-16 and lets
 * RegistryFileParser fill the RegistryFile line by line. A line that cannot be used is noted in
 * problems_ and parsing goes on, so one bad entry does not cost the rest. Paths and value names
 * are stored folded and lookups fold their arguments the same way; the spelling as written is kept
 * beside them for listing.
 */
#include "platform/registry_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "base/ckstring.h"

namespace {

// Folds ASCII letters only, so names that differ in the case of an accented letter stay distinct.
char16_t Fold(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& unit : out) unit = Fold(unit);
  return out;
}

std::u16string Trim(std::u16string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && (text[first] == u' ' || text[first] == u'\t')) ++first;
  while (last > first &&
         (text[last - 1] == u' ' || text[last - 1] == u'\t' || text[last - 1] == u'\r')) {
    --last;
  }
  return std::u16string(text.substr(first, last - first));
}

std::string Utf8(std::u16string_view text) { return CKString(text).ToUtf8(); }

// The byte order mark decides the encoding: FF FE means UTF-16 little-endian, anything else is
// taken as UTF-8. FF FE 41 00 gives "A"; an odd byte at the end is dropped.
std::u16string DecodeFile(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      // Without the casts to unsigned char, a byte of 0x80 or more could be sign-extended and
      // spoil the upper half of the unit.
      out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return out;
  }
  // The mark has to go, or the first line would not equal the header text that Run compares it
  // with.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return CKString::FromUtf8(bytes).str();
}

std::optional<int> HexDigit(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  return std::nullopt;
}

// Reads a quoted text starting at text[pos] == '"'; handles \" and \\. Advances pos past the
// closing quote. Returns nullopt when the quote is not closed.
std::optional<std::u16string> ReadQuoted(std::u16string_view text, size_t& pos) {
  std::u16string out;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == u'\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == u'"') {
      pos = i + 1;
      return out;
    } else {
      out += text[i];
    }
  }
  return std::nullopt;
}

// Reads comma-separated bytes of one or two hex digits; nullopt on any other character, on a
// longer group or on an empty group before a comma. Empty text gives no bytes.
std::optional<std::vector<uint8_t>> ReadHexBytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  std::u16string digits;
  auto flush = [&]() -> bool {
    // Lets a list end in a comma: "01,02," gives two bytes. An empty group inside the list, as in
    // "01,,02", is caught in the comma branch.
    if (digits.empty()) return true;
    if (digits.size() > 2) return false;
    int value = 0;
    for (char16_t d : digits) value = value * 16 + *HexDigit(d);
    bytes.push_back(static_cast<uint8_t>(value));
    digits.clear();
    return true;
  };
  for (char16_t unit : text) {
    if (unit == u',') {
      if (digits.empty() || !flush()) return std::nullopt;
    } else if (unit == u' ' || unit == u'\t' || unit == u'\\') {
      // Skipped without ending the byte, so "0 1" reads as 01; only a comma or the end of the text
      // closes a group.
      continue;
    } else if (HexDigit(unit)) {
      digits += unit;
    } else {
      return std::nullopt;
    }
  }
  if (!flush()) return std::nullopt;
  return bytes;
}

// Joins little-endian byte pairs and stops at the first zero unit, so 41 00 00 00 gives "A"
// without its terminator. An unpaired last byte is ignored.
std::u16string Utf16FromBytes(const std::vector<uint8_t>& bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    out += unit;
  }
  return out;
}

// The first byte is the lowest: 10 27 00 00 gives 0x2710, which is 10000. Bytes after the eighth
// are ignored, which keeps the shift below 64.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

}  // namespace

// Gives the one form under which a key is stored and looked up: folded, with no leading, doubled
// or trailing backslash and with the short root name written out. "\HKLM\\Soft\" becomes
// "hkey_local_machine\soft". Storing or searching with a path that skipped this step would miss.
std::u16string NormaliseRegistryPath(std::u16string_view path) {
  std::u16string out;
  for (char16_t unit : path) {
    if (unit == u'\\' && (out.empty() || out.back() == u'\\')) continue;
    out += Fold(unit);
  }
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  if (out == u"hklm" || out.rfind(u"hklm\\", 0) == 0) out.replace(0, 4, u"hkey_local_machine");
  return out;
}

class RegistryFileParser {
 public:
  explicit RegistryFileParser(RegistryFile& file) : file_(file) {}

  void Run(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::u16string current;
    for (char16_t unit : text) {
      if (unit == u'\n') {
        lines.push_back(std::move(current));
        current.clear();
      } else {
        current += unit;
      }
    }
    // A last line without a newline still counts.
    if (!current.empty()) lines.push_back(std::move(current));

    bool header_seen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Taken before continuation lines advance i, so a problem or value in joined hex data
      // carries the number of its first line.
      const int line_number = static_cast<int>(i) + 1;
      std::u16string line = Trim(lines[i]);
      // Hex data may run on over several lines, each but the last ending in a backslash.
      const bool hex_data = line.find(u"=hex") != std::u16string::npos;
      while (hex_data && !line.empty() && line.back() == u'\\' && i + 1 < lines.size()) {
        line.pop_back();
        line += Trim(lines[++i]);
      }
      if (line.empty() || line[0] == u';') continue;
      if (!header_seen) {
        // Only the first line that is neither blank nor a comment can be the header. If it is
        // something else, that is reported once and the line is still parsed as a key or value.
        header_seen = true;
        if (line == u"Windows Registry Editor Version 5.00" || line == u"REGEDIT4") continue;
        Problem(line_number, line,
                "missing header line (\"Windows Registry Editor Version 5.00\")");
      }
      if (line[0] == u'[') {
        KeyLine(line_number, line);
      } else if (line[0] == u'"' || line[0] == u'@') {
        ValueLine(line_number, line);
      } else {
        Problem(line_number, line, "neither a key, a value nor a comment");
      }
    }
  }

 private:
  void Problem(int line, std::u16string_view text, const std::string& reason) {
    file_.problems_.push_back({line, Utf8(text), reason});
  }

  void KeyLine(int line_number, const std::u16string& line) {
    // Cleared first, so that after a refused or deletion line the following values are reported
    // instead of landing in the previous section.
    current_ = nullptr;
    if (line.back() != u']' || line.size() < 3) {
      Problem(line_number, line, "key line without closing ']'");
      return;
    }
    std::u16string spelling = line.substr(1, line.size() - 2);
    if (!spelling.empty() && spelling[0] == u'-') return;  // a deletion: the key is absent
    std::u16string path = NormaliseRegistryPath(spelling);
    if (path.rfind(u"hkey_", 0) != 0) {
      Problem(line_number, line, "key path does not start with a root key");
      return;
    }
    // A section that appears twice is merged into one key, and the first spelling stays.
    auto [it, inserted] = file_.keys_.try_emplace(path);
    if (inserted) it->second.spelling = spelling;
    current_ = &it->second;
  }

  void ValueLine(int line_number, const std::u16string& line) {
    if (current_ == nullptr) {
      Problem(line_number, line, "value outside a usable key section");
      return;
    }
    size_t pos = 0;
    std::u16string name;
    if (line[0] == u'@') {
      // The default value has no name of its own; it is stored under the empty name.
      pos = 1;
    } else {
      auto quoted = ReadQuoted(line, pos);
      if (!quoted) {
        Problem(line_number, line, "value name without closing quote");
        return;
      }
      name = *quoted;
    }
    while (pos < line.size() && line[pos] == u' ') ++pos;
    if (pos >= line.size() || line[pos] != u'=') {
      Problem(line_number, line, "value without '='");
      return;
    }
    std::u16string data = Trim(std::u16string_view(line).substr(pos + 1));
    const std::u16string key = FoldCase(name);
    // A bare minus removes what an earlier line set for this name; a later line may set it again.
    if (data == u"-") {
      current_->values.erase(key);
      return;
    }
    RegistryValue value;
    value.name = name;
    value.line = line_number;
    std::string error;
    if (!ParseData(data, value, error)) {
      Problem(line_number, line, error);
      return;
    }
    // The last line for a name wins. A line whose data did not parse has returned already, so it
    // leaves the earlier value in place.
    current_->values[key] = std::move(value);
  }

  static bool ParseData(const std::u16string& data, RegistryValue& value, std::string& error) {
    if (!data.empty() && data[0] == u'"') {
      size_t pos = 0;
      auto text = ReadQuoted(data, pos);
      // Only blanks may follow the closing quote; any other text after it makes the whole value
      // malformed.
      if (!text || Trim(std::u16string_view(data).substr(pos)).size() != 0) {
        error = "malformed text value";
        return false;
      }
      value.kind = RegistryValue::Kind::kString;
      value.text = *text;
      return true;
    }
    const std::u16string folded = FoldCase(data);
    if (folded.rfind(u"dword:", 0) == 0) {
      const std::u16string digits = Trim(std::u16string_view(data).substr(6));
      // Eight hex digits are 32 bits, so the number cannot exceed a dword. "dword:0000000a" gives
      // 10.
      if (digits.empty() || digits.size() > 8) {
        error = "dword needs 1 to 8 hex digits";
        return false;
      }
      uint64_t number = 0;
      for (char16_t d : digits) {
        auto v = HexDigit(d);
        if (!v) {
          error = "dword with a character that is not a hex digit";
          return false;
        }
        number = number * 16 + static_cast<uint64_t>(*v);
      }
      value.kind = RegistryValue::Kind::kDword;
      value.number = number;
      return true;
    }
    if (folded.rfind(u"hex", 0) == 0) {
      size_t colon = folded.find(u':');
      if (colon == std::u16string::npos) {
        error = "hex value without ':'";
        return false;
      }
      // Folding keeps the length, so the colon found in folded is at the same index in data. For
      // "hex(2):41,00" the colon is at 6 and type becomes "(2)".
      std::u16string type = folded.substr(3, colon - 3);
      auto bytes = ReadHexBytes(std::u16string_view(data).substr(colon + 1));
      if (!bytes) {
        error = "malformed hex bytes";
        return false;
      }
      // Kept for every hex type, so the raw data is there even when the kind is kOther or a number
      // or text is derived from it.
      value.bytes = *bytes;
      // The order of the cases matters: "(4)" without exactly 4 bytes, or "(b)" without exactly 8,
      // fails its own case and falls through to kOther, with no number set and no problem
      // reported.
      if (type.empty() || type == u"(3)") {
        value.kind = RegistryValue::Kind::kBinary;
      } else if (type == u"(4)" && bytes->size() == 4) {
        value.kind = RegistryValue::Kind::kDword;
        value.number = LittleEndian(*bytes);
      } else if (type == u"(b)" && bytes->size() == 8) {
        value.kind = RegistryValue::Kind::kQword;
        value.number = LittleEndian(*bytes);
      } else if (type == u"(1)" || type == u"(2)") {
        value.kind = RegistryValue::Kind::kString;
        value.text = Utf16FromBytes(*bytes);
      } else if (type.size() >= 3 && type.front() == u'(' && type.back() == u')') {
        value.kind = RegistryValue::Kind::kOther;
      } else {
        error = "unknown hex type";
        return false;
      }
      return true;
    }
    error = "unknown value type (expected \"text\", dword: or hex:)";
    return false;
  }

  RegistryFile& file_;
  // The section that receives value lines; null until a key line has been accepted.
  RegistryFile::Key* current_ = nullptr;
};

RegistryFile RegistryFile::Parse(std::string_view bytes) {
  RegistryFile file;
  // Set whatever the parser finds: malformed lines show up in problems_ and do not make the file
  // unreadable.
  file.readable_ = true;
  RegistryFileParser(file).Run(DecodeFile(bytes));
  return file;
}

RegistryFile RegistryFile::Load(const std::string& path) {
  auto unreadable = [&](const std::string& why) {
    RegistryFile file;
    file.open_error_ = why;
    file.problems_.push_back({0, "", file.open_error_});
    return file;
  };
  // A directory opens as a stream and then reads as nothing, which would look like a file
  // without the key.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    return unreadable("cannot read " + path + ": it is a directory");
  }
  // Cleared so that a failure which sets no errno is not explained with a stale one; the message
  // then ends after the path.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before the message is built, since string allocation may change errno.
    const int error = errno;
    return unreadable("cannot open " + path +
                      (error != 0 ? ": " + std::string(std::strerror(error)) : ""));
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    RegistryFile file;
    file.open_error_ = "cannot read " + path;
    file.problems_.push_back({0, "", file.open_error_});
    return file;
  }
  return Parse(content.str());
}

RegistryFile RegistryFile::Empty() {
  RegistryFile file;
  file.readable_ = true;
  return file;
}

// Adding a key that exists changes nothing, its spelling included. Unlike KeyLine, this does not
// check that the path starts with a root key.
void RegistryFile::AddKey(std::u16string_view key) {
  auto [it, inserted] = keys_.try_emplace(NormaliseRegistryPath(key));
  if (inserted) it->second.spelling = std::u16string(key);
}

void RegistryFile::SetValue(std::u16string_view key, RegistryValue value) {
  // Creates the key with its spelling first; the operator[] below would leave the spelling empty.
  AddKey(key);
  // Must come before the move below, which may empty value.name.
  std::u16string folded = FoldCase(value.name);
  keys_[NormaliseRegistryPath(key)].values[std::move(folded)] = std::move(value);
}

bool RegistryFile::HasKey(std::u16string_view key) const {
  const std::u16string path = NormaliseRegistryPath(key);
  auto it = keys_.lower_bound(path);
  if (it == keys_.end()) return false;
  if (it->first == path) return true;
  // A key below this one also makes it exist.
  return it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
         it->first[path.size()] == u'\\';
}

// The result points into this object, so it must not be used after the object is gone or the value
// has been replaced.
const RegistryValue* RegistryFile::Find(std::u16string_view key, std::u16string_view name) const {
  auto it = keys_.find(NormaliseRegistryPath(key));
  if (it == keys_.end()) return nullptr;
  auto value = it->second.values.find(FoldCase(name));
  return value == it->second.values.end() ? nullptr : &value->second;
}

std::vector<std::u16string> RegistryFile::ValueNames(std::u16string_view key) const {
  std::vector<std::u16string> names;
  const auto it = keys_.find(NormaliseRegistryPath(key));
  if (it == keys_.end()) return names;
  for (const auto& [folded, value] : it->second.values) names.push_back(value.name);
  return names;
}

std::vector<std::u16string> RegistryFile::SubKeys(std::u16string_view key) const {
  // The trailing backslash keeps "a\bc" from passing as a child of "a\b".
  const std::u16string prefix = NormaliseRegistryPath(key) + u'\\';
  std::vector<std::u16string> names;
  for (const auto& [path, entry] : keys_) {
    if (path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::u16string rest = path.substr(prefix.size());
    // Keeps direct children only: for "a", the stored path "a\b" leaves "b" and passes, while
    // "a\b\c" leaves "b\c" and is skipped.
    if (rest.empty() || rest.find(u'\\') != std::u16string::npos) continue;
    std::u16string spelling = entry.spelling;
    while (!spelling.empty() && spelling.back() == u'\\') spelling.pop_back();
    // Returns the last part in the letter case it was written in. Without a backslash rfind gives
    // npos, and npos + 1 wraps to 0, which takes the whole spelling.
    names.push_back(spelling.substr(spelling.rfind(u'\\') + 1));
  }
  return names;
}
