// ZipWriter::StoredEntryName: the rule that turns a document's entry name into the name stored
// in the archive (zip_writer.h says what it keeps and what it changes).

#include "kvzip/zip_writer.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

// Windows opens a device, not a file, for these names in any folder, with any extension and in
// any letter case ("con.txt", "Lpt1.ps"). Superscript digits count as digits there too.
bool IsWindowsDeviceName(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoringAsciiCase(base, device)) return true;
  }
  const std::string_view prefix = base.substr(0, 3);
  if (!EqualsIgnoringAsciiCase(prefix, "COM") && !EqualsIgnoringAsciiCase(prefix, "LPT")) {
    return false;
  }
  const std::string_view digit = base.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" ||
         digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// Rewrites `name` (segments split at '/') into one that every unpacker, on Windows as on POSIX,
// places inside the folder it unpacks into, as a file:
// - a drive ("C:", also drive-relative as in "C:x") or the "?" of a "//?/" device path at the
//   start is dropped, and every other ':' becomes '_' (a drive or an alternate data stream);
// - trailing dots and spaces are trimmed from every segment, as Windows would trim them, so that
//   ".. " cannot pass for a name on one system and act as ".." on the other;
// - segments left empty (and so ".", ".." and doubled slashes) are dropped;
// - a Windows device name gets a leading '_' rather than being dropped with its data.
std::string KeepSafeSegments(std::string_view name) {
  std::string result;
  while (true) {
    const size_t slash = name.find('/');
    std::string segment(name.substr(0, slash));
    if (result.empty()) {
      if (segment.size() >= 2 && IsAsciiLetter(segment[0]) && segment[1] == ':') {
        segment.erase(0, 2);
      } else if (segment == "?") {
        segment.clear();
      }
    }
    std::replace(segment.begin(), segment.end(), ':', '_');
    while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
      segment.pop_back();
    }
    if (IsWindowsDeviceName(segment)) segment = std::string(1, '_').append(segment);
    if (!segment.empty()) {
      if (!result.empty()) result += '/';
      result += segment;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return result;
}

}  // namespace

std::string ZipWriter::StoredEntryName(const CKString& entryName) {
  std::string name = entryName.ToUtf8();
  std::replace(name.begin(), name.end(), '\\', '/');
  const std::string cleaned = KeepSafeSegments(name);
  // Cleaning again after the cut: it may have left a trailing dot, space or slash, or a device
  // name. The '_' that a device name gets may bring the name over the limit once more, so the
  // cut moves back until the cleaned name fits.
  name = cleaned;
  for (size_t limit = kMaxEntryNameBytes; name.size() > kMaxEntryNameBytes; --limit) {
    size_t cut = limit;
    while (cut > 0 && IsContinuationByte(cleaned[cut])) --cut;  // cleaned[cut] starts a char
    name = KeepSafeSegments(std::string_view(cleaned).substr(0, cut));
  }
  return name;
}
