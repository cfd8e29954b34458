// CKString: the text value of the agent and its libraries.
//
// A CKString holds UTF-16 code units, because job tickets carry UTF-16LE text and every bound
// the agent works with (260-unit paths, 2372-unit destinations) counts UTF-16 units. Text is
// converted to UTF-8 only where it meets the operating system (ToUtf8 / FromUtf8).
//
// Value semantics: copies are independent. The text never contains an embedded NUL when it was
// built from a zero-terminated pointer; c_str() and the implicit conversion always give a
// zero-terminated pointer that stays valid until the string is next changed.
//
// Format is printf-style and type-safe: "%s" takes UTF-16 text (a CKString or a
// const char16_t*), "%d %i %u %x %X %o %c" take integers, "%%" is a percent sign. Flags, width
// and precision work as in printf; for "%s" they count UTF-16 units. Length modifiers (h, l, ll,
// z) are accepted and ignored: the argument's own type decides. A conversion that does not fit
// its argument, or a missing argument, formats as nothing rather than reading garbage.

#ifndef KVSPL_BASE_CKSTRING_H_
#define KVSPL_BASE_CKSTRING_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class CKString {
 public:
  CKString() = default;
  CKString(const char16_t* text);  // NOLINT: implicit, as the library's wide-text constructor
  explicit CKString(std::u16string_view text);
  CKString(const CKString&) = default;
  CKString(CKString&&) noexcept = default;
  ~CKString() = default;

  CKString& operator=(const CKString&) = default;
  CKString& operator=(CKString&&) noexcept = default;
  CKString& operator=(const char16_t* text);

  CKString& operator+=(const CKString& other);
  CKString& operator+=(const char16_t* text);
  CKString& operator+=(char16_t unit);

  // 0 when equal, negative or positive by ordinal (code-unit) order; a null text counts as "".
  int Compare(const char16_t* text) const;
  // Same, ignoring letter case (ASCII letters only, as the file system's suffix tests need).
  int CompareNoCase(const char16_t* text) const;

  bool IsEmpty() const { return text_.empty(); }
  // True when the text is empty or holds nothing but white space.
  bool IsBlank() const;
  int GetLength() const { return static_cast<int>(text_.size()); }

  // printf-style formatting into this string; see the file comment.
  class FormatArg;
  template <typename... Args>
  void Format(const char16_t* format, const Args&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg()};
    FormatList(format, list, sizeof...(Args));
  }

  // Replaces every occurrence of `old_unit` by `new_unit`, in place; returns how many.
  int Replace(char16_t old_unit, char16_t new_unit);
  // Index of the last occurrence of `unit`, or -1 when there is none.
  int ReverseFind(char16_t unit) const;
  // The first `count` units (all of them when count exceeds the length; none when negative).
  CKString Left(int count) const;
  // The units from `first` to the end.
  CKString Mid(int first) const;

  // Overwrites the text's memory with zeros and empties it: for a text that held a credential,
  // so the freed memory does not keep it.
  void SecureErase();

  const char16_t* c_str() const { return text_.c_str(); }
  operator const char16_t*() const { return text_.c_str(); }  // NOLINT: library conversion
  const std::u16string& str() const { return text_; }
  std::u16string_view view() const { return text_; }

  // UTF-8 at the operating-system boundary. Unpaired surrogates become U+FFFD; invalid UTF-8
  // sequences become U+FFFD on the way in.
  std::string ToUtf8() const;
  static CKString FromUtf8(std::string_view utf8);

  // File names and paths at the operating-system boundary. A Linux file name is a run of bytes,
  // not always valid UTF-8 (a name written by a program in another locale): every byte that is
  // not part of a valid sequence becomes the lone surrogate U+DC80..U+DCFF on the way in and that
  // byte again on the way out, so a name read from the system names the same file when given
  // back. Valid UTF-8 converts as with FromUtf8 / ToUtf8.
  std::string ToFileName() const;
  static CKString FromFileName(std::string_view bytes);

  friend bool operator==(const CKString& a, const CKString& b) { return a.text_ == b.text_; }

  // One argument of Format: text, a signed or an unsigned integer.
  class FormatArg {
   public:
    FormatArg() = default;
    FormatArg(const CKString& text) : value_(text.c_str()) {}
    FormatArg(const char16_t* text) : value_(text) {}
    FormatArg(const std::u16string& text) : value_(text.c_str()) {}
    FormatArg(char16_t unit) : value_(static_cast<uint64_t>(unit)) {}
    FormatArg(bool value) : value_(static_cast<int64_t>(value)) {}
    FormatArg(int value) : value_(static_cast<int64_t>(value)) {}
    FormatArg(long value) : value_(static_cast<int64_t>(value)) {}
    FormatArg(long long value) : value_(static_cast<int64_t>(value)) {}
    FormatArg(unsigned value) : value_(static_cast<uint64_t>(value)) {}
    FormatArg(unsigned long value) : value_(static_cast<uint64_t>(value)) {}
    FormatArg(unsigned long long value) : value_(static_cast<uint64_t>(value)) {}

    const std::variant<std::monostate, const char16_t*, int64_t, uint64_t>& value() const {
      return value_;
    }

   private:
    std::variant<std::monostate, const char16_t*, int64_t, uint64_t> value_;
  };

 private:
  void FormatList(const char16_t* format, const FormatArg* args, size_t count);

  std::u16string text_;
};

// Copies at most `capacity - 1` units of `source` into `buffer` and always zero-terminates it:
// the bounded copy that fixed-size path buffers use. Returns the number of units copied.
size_t CopyBounded(char16_t* buffer, size_t capacity, std::u16string_view source);

// Length of a zero-terminated UTF-16 text that lies within `capacity` units; `capacity` when the
// region holds no NUL.
size_t BoundedLength(const char16_t* text, size_t capacity);

#endif  // KVSPL_BASE_CKSTRING_H_
