// Where an unpacker puts an archive entry: the entry's name resolved against the folder being
// unpacked into, by the path rules of Win32 and of POSIX. Written apart from the ZIP writer, so
// that its tests and its fuzzer judge the stored names by what an unpacker does with them rather
// than by the writer's own rule.
//
//   std::string why = WindowsUnpackFault(name);   // empty: a file inside the folder
//
// Each function gives an empty text for a name that, joined to the folder, stays inside it and
// names a file below it (not the folder itself, not a device); otherwise the reason. Where
// Windows' own APIs differ, the reading that goes furthest is taken.
// Header only: the fuzzers use it without the rest of the test support.

#ifndef KVSPL_TESTS_SUPPORT_UNPACKED_PATH_H_
#define KVSPL_TESTS_SUPPORT_UNPACKED_PATH_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kvspl::test {

// POSIX: only '/' separates; "." stays, ".." goes up; a leading '/' starts from the root.
inline std::string PosixUnpackFault(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/') return "absolute path";
  int depth = 0;
  bool names_file = false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    names_file = false;
    if (segment == "..") {
      if (depth == 0) return "goes above the folder";
      --depth;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
      names_file = true;
    }
    start = end + 1;
  }
  return names_file ? "" : "names a folder, not a file";
}

// Win32 names a device rather than a file for these bases in every folder; the base is the part
// before the first '.', without trailing spaces, in any letter case.
inline bool IsWin32DeviceBase(std::string_view segment) {
  std::string base(segment.substr(0, segment.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string digit = base.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// Win32: '\' and '/' both separate; a leading separator starts from the drive's root or a UNC
// share; a colon makes a drive (also drive-relative, "C:x") or an alternate data stream; every
// segment loses its trailing dots and spaces, so ".. " and "..." act as "..", and a segment of
// dots and spaces only is taken as going up.
inline std::string WindowsUnpackFault(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.front() == '/' || name.front() == '\\') return "rooted or UNC path";
  if (name.find(':') != std::string_view::npos) return "drive or stream (':')";
  int depth = 0;
  bool names_file = false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    start = end + 1;
    names_file = false;
    if (segment.empty() || segment == ".") continue;
    std::string_view trimmed = segment;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' ')) {
      trimmed.remove_suffix(1);
    }
    if (trimmed.empty()) {
      if (depth == 0) return "goes above the folder";
      --depth;
      continue;
    }
    if (IsWin32DeviceBase(trimmed)) return "device name";
    ++depth;
    names_file = true;
  }
  return names_file ? "" : "names a folder, not a file";
}

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_UNPACKED_PATH_H_
