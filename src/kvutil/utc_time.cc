/*
 * Reads an ISO 8601 text into seconds since the epoch plus nanoseconds, and writes a stored time
 * as local calendar text after a strftime-like format. Iso8601Reader fills calendar fields from
 * left to right; SetWithIso8601String turns them into seconds using the text's own offset, UTC or
 * the local time zone. Formatting starts from the platform's local calendar, writes the common
 * numeric conversions itself and leaves the others to std::strftime. A refused text leaves the
 * stored time unchanged.
 */
#include "kvutil/utc_time.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace {

// The fields of an accepted ISO 8601 text.
struct Iso8601Fields {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int32_t nanoseconds = 0;
  // Kept apart from 0, so that a text without a zone can still be taken as local time.
  std::optional<int> offsetSeconds;  // east of UTC; none when the text names no zone
};

// Serves one Read call, as the position only moves forward. It holds a view, so the text must
// outlive it.
class Iso8601Reader {
 public:
  explicit Iso8601Reader(std::u16string_view text) : text_(text) {}

  std::optional<Iso8601Fields> Read() {
    Iso8601Fields f;
    if (!Number(4, f.year)) return std::nullopt;
    // The first hyphen decides the form for date and time together: "2024-03-05T10:30" and
    // "20240305T1030" pass, "2024-0305" does not.
    const bool extended = Eat(u'-');
    if (!Number(2, f.month) || (extended && !Eat(u'-')) || !Number(2, f.day)) return std::nullopt;
    // A date alone means midnight and names no zone.
    if (!AtEnd()) {
      if (!Eat(u'T') && !Eat(u't') && !Eat(u' ')) return std::nullopt;
      if (!Time(extended, f)) return std::nullopt;
      if (!Zone(f)) return std::nullopt;
    }
    if (!AtEnd() || !Valid(f)) return std::nullopt;
    return f;
  }

 private:
  bool Time(bool extended, Iso8601Fields& f) {
    if (!Number(2, f.hour) || (extended && !Eat(u':')) || !Number(2, f.minute)) return false;
    // In the extended form a colon promises seconds; in the basic form another digit does. Without
    // either, the time ends at the minute.
    const bool hasSeconds = extended ? Eat(u':') : IsDigit(Peek());
    if (!hasSeconds) return true;
    if (!Number(2, f.second)) return false;
    if (Eat(u'.') || Eat(u',')) {
      if (!IsDigit(Peek())) return false;
      int digits = 0;
      while (IsDigit(Peek())) {
        // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
        if (digits++ < 9) f.nanoseconds = f.nanoseconds * 10 + (Peek() - u'0');
        ++pos_;
      }
      // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
      for (; digits < 9; ++digits) f.nanoseconds *= 10;
    }
    return true;
  }

  // Accepts "Z", "+05", "+0530" and "+05:30" whichever form the date has; no zone at all is a
  // success that leaves the offset unset.
  bool Zone(Iso8601Fields& f) {
    if (Eat(u'Z') || Eat(u'z')) {
      f.offsetSeconds = 0;
      return true;
    }
    int sign = 0;
    if (Eat(u'+')) sign = 1;
    if (sign == 0 && Eat(u'-')) sign = -1;
    if (sign == 0) return true;
    int hours = 0, minutes = 0;
    if (!Number(2, hours)) return false;
    if (Eat(u':')) {
      if (!Number(2, minutes)) return false;
    } else if (IsDigit(Peek()) && !Number(2, minutes)) {
      return false;
    }
    if (hours > 23 || minutes > 59) return false;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05" gives -18000.
    f.offsetSeconds = sign * (hours * 3600 + minutes * 60);
    return true;
  }

  // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
  // seconds.
  static bool Valid(const Iso8601Fields& f) {
    const std::chrono::year_month_day date{std::chrono::year(f.year),
                                           std::chrono::month(static_cast<unsigned>(f.month)),
                                           std::chrono::day(static_cast<unsigned>(f.day))};
    return date.ok() && f.hour <= 23 && f.minute <= 59 && f.second <= 60;
  }

  // On failure the digits read so far stay consumed, so a caller has to give up rather than try
  // another form.
  bool Number(int digits, int& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (!IsDigit(Peek())) return false;
      out = out * 10 + (Peek() - u'0');
      ++pos_;
    }
    return true;
  }

  // Moves on only when the unit matches, which lets callers try alternatives one after another.
  bool Eat(char16_t unit) {
    if (Peek() != unit) return false;
    ++pos_;
    return true;
  }

  static bool IsDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }
  // The null returned past the end is neither a digit nor a separator, so the parsing steps need
  // no bounds check of their own.
  char16_t Peek() const { return pos_ < text_.size() ? text_[pos_] : u'\0'; }
  bool AtEnd() const { return pos_ == text_.size(); }

  std::u16string_view text_;
  size_t pos_ = 0;
};

// Seconds since the epoch of a calendar time in UTC.
int64_t UtcSeconds(const Iso8601Fields& f) {
  // Needs a date that passed Valid. 1970-01-02T00:00:01 gives 1 * 86400 + 1 = 86401, and 23:59:60
  // equals the next midnight.
  const std::chrono::sys_days days{std::chrono::year(f.year) /
                                   std::chrono::month(static_cast<unsigned>(f.month)) /
                                   std::chrono::day(static_cast<unsigned>(f.day))};
  return static_cast<int64_t>(days.time_since_epoch().count()) * 86400 + f.hour * 3600 +
         f.minute * 60 + f.second;
}

// std::tm counts years from 1900 and months from 0. An empty result makes SetWithIso8601String
// refuse the text.
std::optional<int64_t> LocalSeconds(const Iso8601Fields& f) {
  std::tm calendar{};
  calendar.tm_year = f.year - 1900;
  calendar.tm_mon = f.month - 1;
  calendar.tm_mday = f.day;
  calendar.tm_hour = f.hour;
  calendar.tm_min = f.minute;
  calendar.tm_sec = f.second;
  return kvspl::FromLocalCalendar(calendar);
}

// Appends `value` with at least `width` digits, or with no leading zeros when `dropZeros`.
void AppendNumber(std::u16string& out, int value, int width, bool dropZeros) {
  std::u16string digits;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest int, whose positive counterpart
  // does not fit an int.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  // Runs at least once, so 0 still gets a digit. With width 2, 5 becomes "05", or "5" when zeros
  // are dropped.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (!dropZeros && digits.size() < static_cast<size_t>(width)) {
    digits.insert(digits.begin(), static_cast<size_t>(width) - digits.size(), u'0');
  }
  if (negative) out += u'-';
  out += digits;
}

// The conversions that std::strftime knows; others are copied as they stand.
bool IsStrftimeConversion(char16_t unit) {
  return unit < 0x80 && std::u16string_view(u"aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%").find(unit) !=
                            std::u16string_view::npos;
}

// One conversion as std::strftime gives it in the current locale.
void AppendStrftime(std::u16string& out, std::string_view conversion, const std::tm& calendar) {
  std::array<char, 256> buffer{};
  const std::string format(conversion);
  // A length of 0 means an empty result or one too long for the buffer; either way nothing is
  // appended.
  const size_t length = std::strftime(buffer.data(), buffer.size(), format.c_str(), &calendar);
  out += CKString::FromUtf8(std::string_view(buffer.data(), length)).str();
}

}  // namespace

bool UtcTime::SetWithIso8601String(const CKString& text, bool assumeUtc) {
  const std::optional<Iso8601Fields> fields = Iso8601Reader(text.view()).Read();
  if (!fields) return false;
  std::optional<int64_t> seconds;
  if (fields->offsetSeconds) {
    // The offset is east of UTC and has to come off: 10:30+05:30 is 05:00 UTC.
    seconds = UtcSeconds(*fields) - *fields->offsetSeconds;
  } else if (assumeUtc) {
    seconds = UtcSeconds(*fields);
  } else {
    seconds = LocalSeconds(*fields);
  }
  if (!seconds) return false;
  seconds_ = *seconds;
  nanoseconds_ = fields->nanoseconds;
  return true;
}

CKString UtcTime::FormatTimeInCurrentTimeZone(const CKString& format) const {
  const std::optional<std::tm> local = kvspl::ToLocalCalendar(seconds_);
  if (!local) return CKString();
  const std::tm& t = *local;
  const std::u16string_view in = format.view();
  std::u16string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != u'%') {
      out += in[i];
      continue;
    }
    size_t next = i + 1;
    // "#" after the percent sign drops leading zeros; it affects only the numbers written by
    // AppendNumber.
    const bool dropZeros = next < in.size() && in[next] == u'#';
    if (dropZeros) ++next;
    const bool modified = next < in.size() && (in[next] == u'E' || in[next] == u'O');
    if (modified) ++next;
    if (next >= in.size() || !IsStrftimeConversion(in[next])) {
      // Copies the percent sign and its flags, then lets the loop handle the next unit as ordinary
      // text. A lone "%" at the end is kept as well.
      out += in.substr(i, next - i);  // not a conversion: copied as it stands
      i = next - 1;
      continue;
    }
    const char conversion = static_cast<char>(in[next]);
    // Set before the branches, so that each way out resumes after the conversion letter.
    i = next;
    // Hours 0 and 12 both show as 12, and 15 shows as 3.
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    if (modified) {
      AppendStrftime(out, std::string{'%', static_cast<char>(in[next - 1]), conversion}, t);
      continue;
    }
    switch (conversion) {
      case 'd':
        AppendNumber(out, t.tm_mday, 2, dropZeros);
        break;
      case 'H':
        AppendNumber(out, t.tm_hour, 2, dropZeros);
        break;
      case 'I':
        AppendNumber(out, hour12, 2, dropZeros);
        break;
      case 'j':
        // tm_yday starts at 0, so 1 January is "001".
        AppendNumber(out, t.tm_yday + 1, 3, dropZeros);
        break;
      case 'm':
        AppendNumber(out, t.tm_mon + 1, 2, dropZeros);
        break;
      case 'M':
        AppendNumber(out, t.tm_min, 2, dropZeros);
        break;
      case 'S':
        AppendNumber(out, t.tm_sec, 2, dropZeros);
        break;
      case 'y':
        AppendNumber(out, (t.tm_year + 1900) % 100, 2, dropZeros);
        break;
      case 'Y':
        AppendNumber(out, t.tm_year + 1900, 4, dropZeros);
        break;
      case 'p':
        // Written as fixed text, so it does not vary with the locale.
        out += t.tm_hour < 12 ? u"AM" : u"PM";
        break;
      case '%':
        out += u'%';
        break;
      default:
        AppendStrftime(out, std::string{'%', conversion}, t);
        break;
    }
  }
  return CKString(std::u16string_view(out));
}
