/*
 * Pins down CKString, a UTF-16 string class, and the helpers CopyBounded and BoundedLength for
 * fixed buffers. Each test builds its own values, so none depends on another having run. Two byte
 * conversions are held apart: FromUtf8 and ToUtf8 replace broken input with U+FFFD, while
 * FromFileName followed by ToFileName must give back the original bytes.
 */
#include "base/ckstring.h"

#include <gtest/gtest.h>

namespace {

TEST(CKStringTest, ValueSemanticsAndAppend) {
  CKString a(u"abc");
  CKString b = a;
  b += u"def";
  b += CKString(u"!");
  b += u'?';
  EXPECT_EQ(a.Compare(u"abc"), 0);
  EXPECT_EQ(b.Compare(u"abcdef!?"), 0);
  CKString c;
  c = b;
  c = u"x";
  // c was assigned from b and then overwritten, so this fails if the two share storage that a
  // later write changes.
  EXPECT_EQ(b.Compare(u"abcdef!?"), 0);
  const char16_t* raw = c;
  EXPECT_EQ(std::u16string(raw), u"x");
  EXPECT_EQ(raw[1], u'\0');
  CKString from_null(static_cast<const char16_t*>(nullptr));
  EXPECT_TRUE(from_null.IsEmpty());
}

TEST(CKStringTest, CompareEmptyBlank) {
  EXPECT_LT(CKString(u"abc").Compare(u"abd"), 0);
  EXPECT_GT(CKString(u"abc").Compare(u"ab"), 0);
  EXPECT_NE(CKString(u"ABC").Compare(u"abc"), 0);
  EXPECT_EQ(CKString(u"Job1.tkt").CompareNoCase(u"JOB1.TKT"), 0);
  // A null argument counts as empty text, as it does in the constructor.
  EXPECT_EQ(CKString().Compare(nullptr), 0);

  EXPECT_TRUE(CKString().IsEmpty());
  EXPECT_TRUE(CKString().IsBlank());
  EXPECT_FALSE(CKString(u" ").IsEmpty());
  EXPECT_TRUE(CKString(u" \t\r\n\u00a0").IsBlank());
  EXPECT_FALSE(CKString(u" x ").IsBlank());
}

TEST(CKStringTest, ReplaceReverseFindLeft) {
  CKString path(u"C:\\Spool\\Jobs\\");
  // The result is the number of replacements: three backslashes, the one at the end included.
  EXPECT_EQ(path.Replace(u'\\', u'_'), 3);
  EXPECT_EQ(path.Compare(u"C:_Spool_Jobs_"), 0);

  struct Case {
    const char16_t* text;
    int last_dot;
  } cases[] = {{u"report.pdf", 6}, {u"a.b.c", 3}, {u"readme", -1}, {u".profile", 0}, {u"", -1}};
  for (const Case& c : cases) EXPECT_EQ(CKString(c.text).ReverseFind(u'.'), c.last_dot);

  CKString name(u"a.b.c");
  EXPECT_EQ(name.Left(3).Compare(u"a.b"), 0);
  EXPECT_EQ(name.Left(0).Compare(u""), 0);
  // Counts out of range are clamped: -1 gives nothing, and 99 on five characters gives all five.
  EXPECT_EQ(name.Left(-1).Compare(u""), 0);
  EXPECT_EQ(name.Left(99).Compare(u"a.b.c"), 0);
  EXPECT_EQ(name.Mid(2).Compare(u"b.c"), 0);
}

TEST(CKStringTest, FormatTakesUtf16TextAndNumbers) {
  struct Case {
    std::u16string expected;
    CKString actual;
  };
  // Starting from non-empty text makes every case also show that Format replaces the old contents
  // instead of appending to them.
  auto format = [](const char16_t* fmt, auto... args) {
    CKString s(u"previous contents");
    s.Format(fmt, args...);
    return s;
  };
  const CKString dir(u"C:_Spool_");
  const Case cases[] = {
      {u"7C1D_C:_Spool_", format(u"%s_%s", u"7C1D", dir)},
      {u"*.TKT", format(u"*%s", u".TKT")},
      {u"x.PRN.zip", format(u"%s.zip", CKString(u"x.PRN"))},
      {u"42 -7 ff FF 17 100%", format(u"%d %i %x %X %o 100%%", 42, -7, 255u, 255, 15)},
      {u"[  ab|ab  |abc]", format(u"[%4s|%-4s|%.3s]", u"ab", u"ab", u"abcdef")},
      {u"0042 4294967295", format(u"%04d %u", 42, 4294967295u)},
      {u"\u0627\u0644 and \U0001F600", format(u"%s and %s", u"\u0627\u0644", u"\U0001F600")},
      {u"a-b", format(u"%c-%c", u'a', u'b')},
      // Missing or mismatched arguments format as nothing instead of reading garbage.
      {u"x= y=", format(u"x=%s y=%d")},
      {u"n=", format(u"n=%d", u"text")},
      {u"long 5", format(u"long %ld", 5L)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual.str(), c.expected) << CKString(std::u16string_view(c.expected)).ToUtf8();
  }
}

TEST(CKStringTest, Utf8RoundTripAndRepair) {
  const std::u16string text = u"Gr\u00fc\u00dfe \u05e9\u05dc\u05d5\u05dd \U0001F5A8";
  const std::string utf8 = CKString(std::u16string_view(text)).ToUtf8();
  EXPECT_EQ(utf8,
            "Gr\xc3\xbc\xc3\x9f"
            "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xf0\x9f\x96\xa8");
  EXPECT_EQ(CKString::FromUtf8(utf8).str(), text);

  // Broken input never crashes and never loses the rest of the text.
  EXPECT_EQ(CKString::FromUtf8("a\xff"
                               "b")
                .str(),
            u"a\ufffd"
            "b");
  // E2 82 opens a three-byte sequence that is cut short; each of its two bytes becomes a U+FFFD of
  // its own.
  EXPECT_EQ(CKString::FromUtf8("a\xe2\x82").str(), u"a\ufffd\ufffd");
  EXPECT_EQ(CKString::FromUtf8("\xc0\xaf").str(), u"\ufffd\ufffd");  // overlong "/"
  // 0xD800 is half of a surrogate pair with no partner, which UTF-8 cannot encode, so EF BF BD
  // (U+FFFD) takes its place. The final 0 ends the text for the pointer constructor.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(CKString(lone).ToUtf8(),
            "a\xef\xbf\xbd"
            "b");
}

TEST(CKStringTest, FileNamesRoundTripWhateverTheirBytes) {
  // Names a program in another locale may have written: none of these is valid UTF-8, yet each
  // must name the same file after the trip through UTF-16.
  const std::string names[] = {
      "JOB\xe9.TKT",           // Latin-1 e-acute
      "\xff\xfe",              // bytes that never start a sequence
      "a\xe2\x82",             // a sequence cut short
      "\xc0\xaf",              // an overlong "/"
      "\xed\xb2\x80",          // an encoded surrogate
      "r\xc3\xa9sum\xc3\xa9",  // valid UTF-8 stays as it is
  };
  for (const std::string& name : names) {
    const CKString wide = CKString::FromFileName(name);
    EXPECT_EQ(wide.ToFileName(), name) << name;
  }
  EXPECT_EQ(CKString::FromFileName("r\xc3\xa9").str(), u"r\u00e9");
  // The undecodable byte E9 is kept as the lone surrogate 0xDC00 + 0xE9 = 0xDCE9. Valid UTF-8
  // never decodes to one, so ToFileName can recognise it and restore the byte.
  EXPECT_EQ(CKString::FromFileName("J\xe9").str(), u"J\xdce9");
  // Text for people never carries the escapes: ToUtf8 stays valid UTF-8.
  EXPECT_EQ(CKString::FromFileName("J\xe9").ToUtf8(), "J\xef\xbf\xbd");
}

TEST(CKStringTest, BoundedCopyAlwaysTerminates) {
  char16_t buffer[5];
  // Five units hold four characters and the NUL; the result counts what was copied, not the eight
  // in the source.
  EXPECT_EQ(CopyBounded(buffer, 5, u"abcdefgh"), 4u);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  // The buffer still holds abcd, so without a NUL written right after ab the old d would show up
  // again.
  EXPECT_EQ(CopyBounded(buffer, 5, u"ab"), 2u);
  EXPECT_EQ(std::u16string(buffer), u"ab");

  const char16_t no_nul[3] = {u'x', u'y', u'z'};
  // With no NUL in the array, only the bound ends the count.
  EXPECT_EQ(BoundedLength(no_nul, 3), 3u);
  EXPECT_EQ(BoundedLength(u"xy\0z", 4), 2u);
}

}  // namespace
