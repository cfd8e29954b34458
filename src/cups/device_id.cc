/*
 * Reads single values out of a device ID, builds the printer's display name from them and strips
 * raw IDs for output. DeviceIdValue does the parsing; MakeAndModel asks it through FirstValue,
 * short key before long, and shortens the make at the end.
 */
#include "cups/device_id.h"

#include <initializer_list>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWithLetters(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameLetters(text.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first non-empty value among `keys`.
std::string FirstValue(std::string_view device_id, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    std::string value = DeviceIdValue(device_id, key);
    if (!value.empty()) return value;
  }
  return {};
}

std::string ShortMakeNames(std::string text) {
  constexpr std::string_view kLong = "Hewlett-Packard";
  // Only a leading make is replaced: "Hewlett-Packard LaserJet 1020" becomes "HP LaserJet 1020".
  if (StartsWithLetters(text, kLong)) text.replace(0, kLong.size(), "HP");
  return text;
}

}  // namespace

std::string DeviceIdValue(std::string_view device_id, std::string_view key) {
  while (!device_id.empty()) {
    const size_t end = device_id.find(';');
    const std::string_view pair = device_id.substr(0, end);
    device_id = end == std::string_view::npos ? std::string_view() : device_id.substr(end + 1);
    const size_t colon = pair.find(':');
    // A piece without a colon, such as the empty one between two semicolons, is passed over.
    if (colon == std::string_view::npos) continue;
    // The first matching key decides, even when its value is empty. The value starts after the
    // first colon, so later colons stay part of it.
    if (SameLetters(Trim(pair.substr(0, colon)), key)) {
      return std::string(Trim(pair.substr(colon + 1)));
    }
  }
  return {};
}

std::string MakeAndModel(std::string_view device_id) {
  const std::string model = FirstValue(device_id, {"MDL", "MODEL"});
  if (!model.empty()) {
    const std::string make = FirstValue(device_id, {"MFG", "MANUFACTURER"});
    // With make "HP" and model "HP LaserJet 1020" the model stands alone, which avoids "HP HP
    // LaserJet 1020".
    if (make.empty() || StartsWithLetters(model, make)) return ShortMakeNames(model);
    return ShortMakeNames(make + " " + model);
  }
  const std::string description = FirstValue(device_id, {"DES", "DESCRIPTION"});
  if (!description.empty()) return ShortMakeNames(description);
  return "Unknown";
}

std::string CleanDeviceId(std::string_view raw) {
  // The cut at the NUL comes before the trimming, so that blanks and line breaks just ahead of it
  // are removed too.
  if (const size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
  while (!raw.empty() &&
         (raw.back() == '\n' || raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) {
    raw.remove_suffix(1);
  }
  std::string clean;
  for (const char c : raw) {
    // As a signed char, a byte from 0x80 up would be negative and fail the 0x20 test; unsigned,
    // UTF-8 text is kept.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) clean += c;
  }
  return clean;
}
