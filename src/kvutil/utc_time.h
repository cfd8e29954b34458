// UtcTime: a point in time, kept in UTC to the nanosecond, read from ISO 8601 text and shown in
// the machine's local time zone.
//
// SetWithIso8601String accepts, and nothing else (the whole text must match):
//
//   date      YYYY-MM-DD or YYYYMMDD (years 0000 to 9999, checked against the calendar)
//   time      optional; after 'T', 't' or one blank: hh:mm, hh:mm:ss, hhmm or hhmmss, in the
//             same form (extended with '-' and ':', or basic without) as the date
//   fraction  optional after the seconds: '.' or ',' and one or more digits (nanoseconds are
//             kept; further digits are read and dropped)
//   zone      optional after the time: 'Z' or 'z', or an offset +hh:mm, +hhmm or +hh (or '-')
//
// Hours run 00 to 23, minutes 00 to 59, seconds 00 to 60 (a leap second counts as the first
// second of the next minute). A date alone means its midnight. A time without zone is UTC when
// `assumeUtc` is true and local time otherwise. For example "2021-03-04T08:04:09Z",
// "2021-03-04T08:04:09.123456+02:00" and "20210304T080409Z" are accepted; "2021-3-4",
// "2021-03-04T08:04:09 Z", "2021-02-29" and " 2021-03-04" are not.
//
// A text that is not accepted leaves the time as it was and makes the call return false.
//
// FormatTimeInCurrentTimeZone formats like strftime in the local zone (TZ, as the C library reads
// it). A '#' after '%' drops leading zeros from the numbers of %d %H %I %j %m %M %S %y %Y, and is
// ignored on every other conversion. %p is always "AM" or "PM", whatever the locale, so texts built
// for the user read the same on every machine. A time the local zone cannot represent formats as
// an empty text.
//
// Thread safety: distinct objects may be used from any number of threads at once; nothing here
// uses the C library's shared static result buffers. A change to TZ takes effect after tzset().

#ifndef KVSPL_KVUTIL_UTC_TIME_H_
#define KVSPL_KVUTIL_UTC_TIME_H_

#include <cstdint>

#include "base/ckstring.h"

class UtcTime {
 public:
  // The zero time, 1970-01-01T00:00:00Z.
  UtcTime() = default;
  UtcTime(const UtcTime& other) = default;
  UtcTime& operator=(const UtcTime& other) = default;

  // Parses `text` as described above; false, and the time unchanged, when it is not accepted.
  bool SetWithIso8601String(const CKString& text, bool assumeUtc);

  // `format` applied to this time in the local zone; see the file comment.
  CKString FormatTimeInCurrentTimeZone(const CKString& format) const;

  // Whole seconds since 1970-01-01T00:00:00Z (negative before), and the nanoseconds after them.
  int64_t GetSecondsSinceEpoch() const { return seconds_; }
  int32_t GetNanoseconds() const { return nanoseconds_; }

  friend bool operator==(const UtcTime& a, const UtcTime& b) = default;

 private:
  int64_t seconds_ = 0;
  int32_t nanoseconds_ = 0;
};

namespace kvspl {

// How the records show their times to the user: "2021-3-4 8:04:09 AM".
inline constexpr const char16_t* kFriendlyTimeFormat = u"%#Y-%#m-%#d %#I:%M:%S %p";

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_UTC_TIME_H_
