// SpoolPath: the full path of a spool file (a ticket, its print file) as the agent carries it
// from the watcher to the job and on to the transport.
//
// The agent's paths are bounded: at most kMaxPathUnits - 1 UTF-16 units, the length of the fixed
// path buffers the agent was designed around. A path is cut to that bound once, where it is made
// (the watcher joins the directory and the name; the job puts ".PRN" in place of ".TKT"), and is
// passed on as this value from then on, so no later step cuts it again or tells a different
// length. Like a zero-terminated buffer, a path also ends at a NUL in its text.

#ifndef KVSPL_KSPOOLER_SPOOL_PATH_H_
#define KVSPL_KSPOOLER_SPOOL_PATH_H_

#include <cstddef>
#include <string_view>

#include "base/ckstring.h"

// The units of a fixed path buffer, its terminating NUL included.
inline constexpr int kMaxPathUnits = 260;

class SpoolPath {
 public:
  // The most units a path holds.
  static constexpr size_t kMaxUnits = kMaxPathUnits - 1;

  SpoolPath() = default;
  // `text` up to its first NUL, cut to kMaxUnits.
  explicit SpoolPath(std::u16string_view text);

  // `directory` followed directly by `name` (the directory text ends with its separator), cut
  // as a whole: what does not fit is dropped without notice.
  static SpoolPath Join(std::u16string_view directory, std::u16string_view name);
  // Whether `text` is a path as it stands: no longer than kMaxUnits and without a NUL.
  static bool Holds(std::u16string_view text);

  // This path without its last `count` units, followed by `suffix`, cut to the bound: the print
  // file beside a ticket is WithSuffix(4, u".PRN"), whatever the letter case of ".TKT".
  SpoolPath WithSuffix(size_t count, std::u16string_view suffix) const;

  // The path for the seam's calls, which take a CKString.
  const CKString& text() const { return text_; }
  std::u16string_view view() const { return text_.view(); }
  // Zero-terminated, for the calls that take a pointer.
  const char16_t* c_str() const { return text_.c_str(); }
  size_t length() const { return text_.view().size(); }

 private:
  CKString text_;
};

#endif  // KVSPL_KSPOOLER_SPOOL_PATH_H_
