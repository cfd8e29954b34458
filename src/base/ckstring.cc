/*
 * Implements a UTF-16 string held in text_, with comparison, slicing, printf-style formatting and
 * conversion to and from UTF-8. Formatting parses each conversion into a Directive, takes typed
 * arguments in order and hands them to the text or number helper, which pads or delegates to
 * snprintf. The UTF-8 conversions share one strict encoder and one strict decoder, with a flag
 * that chooses whether undecodable bytes are replaced or carried through as lone surrogates.
 * Lengths and positions count 16-bit units, not characters, so slicing can split a surrogate pair.
 */
#include "base/ckstring.h"

#include "base/secure_wipe.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Folds A to Z only and ignores the locale; a letter such as U+00C4 stays distinct from U+00E4.
char16_t FoldAscii(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool IsSpace(char16_t unit) {
  return unit == u' ' || (unit >= u'\t' && unit <= u'\r') || unit == 0x00A0 || unit == 0x3000 ||
         (unit >= 0x2000 && unit <= 0x200A) || unit == 0x2028 || unit == 0x2029 || unit == 0xFEFF;
}

// Expects a valid code point: surrogates and values above 0x10FFFF must be filtered out by the
// caller. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Above 0xFFFF the value is split into two 10-bit halves: U+1F600 less 0x10000 is 0xF600, which
// gives D83D and DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// One parsed conversion: "%-08.3d" and the like.
struct Directive {
  std::string flags;
  // -1 means not given, which differs from 0: a precision of 0 cuts text to nothing.
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// The width is a minimum and never cuts the body. Padding is with spaces even under the 0 flag;
// zero-filling happens only in snprintf, for numbers.
void Pad(std::u16string& out, std::u16string_view body, const Directive& directive) {
  const bool left = directive.flags.find('-') != std::string::npos;
  const size_t width = directive.width > 0 ? static_cast<size_t>(directive.width) : 0;
  const size_t padding = body.size() < width ? width - body.size() : 0;
  if (!left) out.append(padding, u' ');
  out += body;
  if (left) out.append(padding, u' ');
}

// Null text counts as empty but is still padded. The precision cuts before the width pads, so
// "%5.2s" of "abc" gives three spaces and "ab". The text must be null-terminated even with a
// precision, as its length is measured first.
void FormatText(std::u16string& out, const char16_t* text, const Directive& directive) {
  std::u16string_view body = text ? std::u16string_view(text) : std::u16string_view();
  if (directive.precision >= 0 && body.size() > static_cast<size_t>(directive.precision)) {
    body = body.substr(0, static_cast<size_t>(directive.precision));
  }
  Pad(out, body, directive);
}

// Both readings of the value are prepared because the conversion, not the argument's type, picks
// one: a stored int64_t of -1 prints as sixteen f's under %x. An argument that is not an integer
// prints nothing.
void FormatNumber(std::u16string& out, const CKString::FormatArg& arg, const Directive& directive) {
  const bool is_signed_conversion = directive.conversion == 'd' || directive.conversion == 'i';
  long long as_signed = 0;
  unsigned long long as_unsigned = 0;
  if (const auto* s = std::get_if<int64_t>(&arg.value())) {
    as_signed = static_cast<long long>(*s);
    as_unsigned = static_cast<unsigned long long>(static_cast<uint64_t>(*s));
  } else if (const auto* u = std::get_if<uint64_t>(&arg.value())) {
    as_signed = static_cast<long long>(*u);
    as_unsigned = static_cast<unsigned long long>(*u);
  } else {
    return;
  }

  // The directive rebuilt for snprintf, with the 64-bit length modifier. Appended piece by piece
  // into one string: GCC's -O3 sees phantom overlaps in chains of string temporaries.
  std::string narrow = "%";
  narrow += directive.flags;
  if (directive.width >= 0) narrow += std::to_string(directive.width);
  if (directive.precision >= 0) {
    narrow += '.';
    narrow += std::to_string(directive.precision);
  }
  // The modifier must match the long long passed below, whatever length the caller wrote:
  // "%-08.3d" becomes "%-08.3lld".
  narrow += "ll";
  narrow += is_signed_conversion ? 'd' : directive.conversion;

  char buffer[128];
  const int written = is_signed_conversion
                          ? std::snprintf(buffer, sizeof buffer, narrow.c_str(), as_signed)
                          : std::snprintf(buffer, sizeof buffer, narrow.c_str(), as_unsigned);
  if (written <= 0) return;
  // snprintf returns the length it wanted, which can exceed the buffer; the test for the
  // terminator ends the loop after at most 127 characters.
  for (int i = 0; i < written && buffer[i]; ++i) out += static_cast<char16_t>(buffer[i]);
}

}  // namespace

CKString::CKString(const char16_t* text) : text_(text ? text : u"") {}

CKString::CKString(std::u16string_view text) : text_(text) {}

CKString& CKString::operator=(const char16_t* text) {
  text_ = text ? text : u"";
  return *this;
}

CKString& CKString::operator+=(const CKString& other) {
  text_ += other.text_;
  return *this;
}

CKString& CKString::operator+=(const char16_t* text) {
  if (text) text_ += text;
  return *this;
}

CKString& CKString::operator+=(char16_t unit) {
  text_ += unit;
  return *this;
}

// Orders by code unit, so a surrogate pair sorts before U+E000 to U+FFFF. Null compares as empty.
int CKString::Compare(const char16_t* text) const {
  const std::u16string_view other = text ? std::u16string_view(text) : std::u16string_view();
  const int order = std::u16string_view(text_).compare(other);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Folding to lower case affects the order too: "A" sorts after "_" here, but before it in Compare.
// When one text is a prefix of the other, the shorter comes first.
int CKString::CompareNoCase(const char16_t* text) const {
  const std::u16string_view other = text ? std::u16string_view(text) : std::u16string_view();
  const size_t common = std::min(text_.size(), other.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t a = FoldAscii(text_[i]);
    const char16_t b = FoldAscii(other[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (text_.size() == other.size()) return 0;
  return text_.size() < other.size() ? -1 : 1;
}

// An empty string counts as blank.
bool CKString::IsBlank() const { return std::all_of(text_.begin(), text_.end(), IsSpace); }

int CKString::Replace(char16_t old_unit, char16_t new_unit) {
  int replaced = 0;
  for (char16_t& unit : text_) {
    if (unit == old_unit) {
      unit = new_unit;
      ++replaced;
    }
  }
  return replaced;
}

int CKString::ReverseFind(char16_t unit) const {
  const size_t at = text_.rfind(unit);
  return at == std::u16string::npos ? -1 : static_cast<int>(at);
}

void CKString::SecureErase() {
  // Fill the whole allocation (resize within the capacity never reallocates), then let the
  // cleanse, which the compiler cannot drop, run over it.
  text_.resize(text_.capacity());
  // The length is in bytes, two per unit. Size now equals capacity, so remains of a longer earlier
  // text are covered as well.
  kvspl::SecureWipe(text_.data(), text_.size() * sizeof(char16_t));
  text_.clear();
}

CKString CKString::Left(int count) const {
  if (count <= 0) return CKString();
  return CKString(std::u16string_view(text_).substr(0, static_cast<size_t>(count)));
}

CKString CKString::Mid(int first) const {
  if (first <= 0) return *this;
  // substr throws when the start lies past the end, so this check must come first.
  if (static_cast<size_t>(first) >= text_.size()) return CKString();
  return CKString(std::u16string_view(text_).substr(static_cast<size_t>(first)));
}

void CKString::FormatList(const char16_t* format, const FormatArg* args, size_t count) {
  // Built apart from text_, so that an argument may point into this very string; text_ is replaced
  // only at the end.
  std::u16string out;
  size_t next_arg = 0;
  // Arguments are used strictly left to right: "%*.*s" takes the width, the precision and then the
  // text. Once the list is exhausted, a default FormatArg stands in, so args is never read past
  // count.
  auto take = [&]() -> const FormatArg& {
    static const FormatArg kNone;
    return next_arg < count ? args[next_arg++] : kNone;
  };
  const std::u16string_view fmt = format ? std::u16string_view(format) : std::u16string_view();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != u'%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    Directive directive;
    size_t j = i + 1;
    while (j < fmt.size() &&
           std::u16string_view(u"-+ #0").find(fmt[j]) != std::u16string_view::npos) {
      directive.flags += static_cast<char>(fmt[j++]);
    }
    auto read_number = [&](int& target) {
      if (j < fmt.size() && fmt[j] == u'*') {
        const FormatArg& a = take();
        if (const auto* s = std::get_if<int64_t>(&a.value())) target = static_cast<int>(*s);
        if (const auto* u = std::get_if<uint64_t>(&a.value())) target = static_cast<int>(*u);
        ++j;
        return;
      }
      int value = 0;
      bool any = false;
      // The bound stops reading once the value has reached 100000, which keeps the int from
      // overflowing.
      while (j < fmt.size() && fmt[j] >= u'0' && fmt[j] <= u'9' && value < 100000) {
        value = value * 10 + (fmt[j++] - u'0');
        any = true;
      }
      if (any) target = value;
    };
    read_number(directive.width);
    if (j < fmt.size() && fmt[j] == u'.') {
      ++j;
      // A dot without digits means precision 0, as in C; read_number leaves its target alone when
      // it finds no number.
      directive.precision = 0;
      read_number(directive.precision);
    }
    // Length modifiers are skipped, since each argument carries its own type: "%d" and "%lld" act
    // alike.
    while (j < fmt.size() &&
           std::u16string_view(u"hlLqjzt").find(fmt[j]) != std::u16string_view::npos) {
      ++j;
    }
    if (j >= fmt.size()) break;  // a lone "%" at the end formats as nothing
    directive.conversion = static_cast<char>(fmt[j]);
    i = j;
    // Taken even for an unknown conversion, so that later conversions keep their own arguments.
    const FormatArg& arg = take();
    switch (fmt[j]) {
      case u's':
      case u'S':
        if (const auto* text = std::get_if<const char16_t*>(&arg.value())) {
          FormatText(out, *text, directive);
        }
        break;
      case u'c':
      case u'C': {
        char16_t unit = 0;
        if (const auto* u = std::get_if<uint64_t>(&arg.value())) unit = static_cast<char16_t>(*u);
        if (const auto* s = std::get_if<int64_t>(&arg.value())) unit = static_cast<char16_t>(*s);
        // A zero unit writes nothing, not even padding, so no null gets into the text.
        if (unit != 0) Pad(out, std::u16string_view(&unit, 1), directive);
        break;
      }
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o':
        FormatNumber(out, arg, directive);
        break;
      default:
        break;  // unknown conversions format as nothing
    }
  }
  text_ = std::move(out);
}

namespace {

// Lone surrogates U+DC80..U+DCFF stand for the bytes 0x80..0xFF of a file name that are not part
// of valid UTF-8, so that such a name survives the trip through UTF-16 unchanged.
constexpr char16_t kEscapedByteBase = 0xDC00;

// The range starts at 0x80 because a byte below that is valid UTF-8 by itself and never needs
// escaping.
bool IsEscapedByte(char32_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

std::string EncodeUtf8(const std::u16string& text, bool unescape_bytes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // Pairs are tested before escapes, or the low half of a real character could be taken for an
    // escaped byte.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unescape_bytes && IsEscapedByte(unit)) {
      out += static_cast<char>(unit - kEscapedByteBase);
      continue;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      unit = 0xFFFD;
    }
    AppendUtf8(out, unit);
  }
  return out;
}

// Decodes strictly. A bad sequence costs only its first byte and decoding resumes at the next one:
// C3 28 with escaping gives U+DCC3 and then "(".
std::u16string DecodeUtf8(std::string_view utf8, bool escape_bytes) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const auto invalid = [&] {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    out +=
        escape_bytes && byte >= 0x80 ? static_cast<char16_t>(kEscapedByteBase + byte) : u'\uFFFD';
    ++i;
  };
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    int extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length; it rejects overlong forms such as C0 AF,
    // which would decode to 0x2F.
    char32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
      invalid();
      continue;
    }
    bool valid = i + static_cast<size_t>(extra) < utf8.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    // Encoded surrogates must be refused: ED B2 80 would decode to U+DC80 and then turn back into
    // the single byte 80. Refused, it becomes three escapes that restore all three bytes.
    if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      invalid();
      continue;
    }
    AppendUtf16(out, cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

// Lossy for lone surrogates, escaped bytes included: each becomes U+FFFD. Use ToFileName for a
// name that must match the one on disk.
std::string CKString::ToUtf8() const { return EncodeUtf8(text_, false); }

CKString CKString::FromUtf8(std::string_view utf8) {
  return CKString(std::u16string_view(DecodeUtf8(utf8, false)));
}

std::string CKString::ToFileName() const { return EncodeUtf8(text_, true); }

CKString CKString::FromFileName(std::string_view bytes) {
  return CKString(std::u16string_view(DecodeUtf8(bytes, true)));
}

// The capacity counts units including the terminator: "abcdef" into 4 stores "abc" and returns 3.
// With capacity 0 nothing is written, not even the terminator.
size_t CopyBounded(char16_t* buffer, size_t capacity, std::u16string_view source) {
  if (capacity == 0) return 0;
  const size_t n = std::min(source.size(), capacity - 1);
  std::copy_n(source.begin(), n, buffer);
  buffer[n] = u'\0';
  return n;
}

// Returns capacity when no terminator is found, so the text need not be terminated within it.
size_t BoundedLength(const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != u'\0') ++n;
  return n;
}
