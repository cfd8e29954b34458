#include "platform/file_pattern.h"

#include <string_view>

namespace {

char16_t Fold(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

}  // namespace

bool MatchesFilePattern(const CKString& name, const CKString& pattern) {
  // Iterative match with one backtrack point for the last '*': linear in practice, never
  // exponential on hostile names.
  const std::u16string_view n = name.view();
  const std::u16string_view p = pattern.view();
  size_t ni = 0, pi = 0;
  size_t star = std::u16string_view::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || Fold(p[pi]) == Fold(n[ni]))) {
      ++ni, ++pi;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      resume = ni;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}
