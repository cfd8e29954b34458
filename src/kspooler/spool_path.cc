/*
 * Both builders finish in the constructor, so a NUL or an overlong text is cut there.
 */
#include "kspooler/spool_path.h"

#include <algorithm>
#include <string>

namespace {

// Without a NUL, find gives npos and the whole text stays.
std::u16string_view UpToNul(std::u16string_view text) { return text.substr(0, text.find(u'\0')); }

}  // namespace

SpoolPath::SpoolPath(std::u16string_view text) : text_(UpToNul(text).substr(0, kMaxUnits)) {}

SpoolPath SpoolPath::Join(std::u16string_view directory, std::u16string_view name) {
  std::u16string joined(UpToNul(directory).substr(0, kMaxUnits));
  // The directory is already cut to 259 units, so this subtraction cannot wrap; at 259 no name
  // fits.
  joined.append(UpToNul(name).substr(0, kMaxUnits - joined.size()));
  return SpoolPath(joined);
}

bool SpoolPath::Holds(std::u16string_view text) {
  return text.size() <= kMaxUnits && text.find(u'\0') == std::u16string_view::npos;
}

SpoolPath SpoolPath::WithSuffix(size_t count, std::u16string_view suffix) const {
  const std::u16string_view path = view();
  // A count beyond the length leaves just the suffix.
  std::u16string result(path.substr(0, path.size() - std::min(count, path.size())));
  result.append(suffix);
  return SpoolPath(result);
}
