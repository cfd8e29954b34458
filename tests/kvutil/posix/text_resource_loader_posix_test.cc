/*
 * Picks the language of the message texts and checks the strings, the reading order and the
 * fallbacks. Initialize() takes the Language value of the printer's registry key, or else the
 * locale variables, and stores the result for the calling thread. LoadStringW(),
 * IsRightToLeftLanguage() and CurrentTextLanguage() then answer from that state, so Initialize()
 * has to run first on the same thread. The last test formats the texts of each catalog to check
 * that their placeholders agree with the arguments callers pass.
 */
#include "kvutil/text_resource_loader.h"

#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "kvutil/text_catalog.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

class TextResourceLoaderTest : public ::testing::Test {
 protected:
  // Adds the header line, so that tests list just their printer keys. Each call replaces the whole
  // file.
  void WriteRegistry(const std::string& printers) {
    WriteFile(registry_, "Windows Registry Editor Version 5.00\r\n\r\n" + printers);
  }

  TempDir dir_;
  std::filesystem::path registry_ = dir_ / "registry.reg";
  ScopedEnv registry_env_{"KVSPL_REGISTRY", registry_.string()};
  // The locale of the machine running the tests must not leak in, so LC_ALL and LC_MESSAGES are
  // cleared and LANG is fixed. Tests override these where they need to.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
};

TEST_F(TextResourceLoaderTest, LanguageComesFromThePrinterElseTheLocale) {
  // The values vary in form on purpose: "HE-il" has odd case, "ar_SA" an underscore, "iw" is the
  // older code for Hebrew, and one value name is in lower case.
  WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Büro]\r\n"
      "\"Language\"=\"de-DE\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Tel Aviv]\r\n"
      "\"Language\"=\"HE-il\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Legacy]\r\n"
      "\"Language\"=\"iw\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Riyadh]\r\n"
      "\"language\"=\"ar_SA\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Tehran]\r\n"
      "\"Language\"=\"fa-IR\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Paris]\r\n"
      "\"Language\"=\"fr-FR\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Blank]\r\n"
      "\"Language\"=\"  \"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Numbered]\r\n"
      "\"Language\"=dword:0000040d\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Long]\r\n"
      "\"Language\"=\"tlhInganHolmey-XX\"\r\n");
  // A null locale field leaves that variable unset, while "" sets it to empty text. Both must make
  // the lookup go on to the next variable.
  struct Case {
    const char16_t* printer;  // null: no printer
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* language;
    // The catalog the strings must come from, which can be English while language names something
    // else.
    const TextCatalog* texts;
    bool right_to_left;
  };
  // In most rows the locale names a language other than the printer's, so the result shows which
  // source was used. Tel Aviv, for example, must give Hebrew although LC_ALL says German.
  const Case cases[] = {
      {u"Büro", nullptr, nullptr, "he_IL.UTF-8", "de", &kGermanTexts, false},
      {u"Tel Aviv", "de_DE.UTF-8", nullptr, nullptr, "he", &kHebrewTexts, true},
      {u"Legacy", nullptr, nullptr, "en_US", "he", &kHebrewTexts, true},
      {u"Riyadh", nullptr, nullptr, "en_US", "ar", &kArabicTexts, true},
      // Without compiled-in texts: English words, the language's reading order.
      {u"Tehran", nullptr, nullptr, "en_US", "fa", &kEnglishTexts, true},
      {u"Paris", nullptr, nullptr, "de_DE", "fr", &kEnglishTexts, false},
      // Longer than any language subtag: kept cut to eight letters, a language without texts.
      {u"Long", nullptr, nullptr, "he_IL", "tlhingan", &kEnglishTexts, false},
      // No usable printer value: the locale, LC_ALL before LC_MESSAGES before LANG.
      {u"Blank", nullptr, nullptr, "de_DE.UTF-8", "de", &kGermanTexts, false},
      {u"Numbered", nullptr, nullptr, "de_DE.UTF-8", "de", &kGermanTexts, false},
      {u"Unknown printer", nullptr, nullptr, "ar_EG.UTF-8", "ar", &kArabicTexts, true},
      {u"", "he_IL.UTF-8", "de_DE", "en_US", "he", &kHebrewTexts, true},
      {nullptr, nullptr, "de_AT@euro", "he_IL", "de", &kGermanTexts, false},
      {nullptr, "", "", "C", "en", &kEnglishTexts, false},
      {nullptr, nullptr, nullptr, nullptr, "en", &kEnglishTexts, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.printer ? CKString(c.printer).ToUtf8() : "(none)")
                                    << " LANG=" << (c.lang ? c.lang : "-"));
    ScopedEnv lc_all("LC_ALL", c.lc_all ? std::optional<std::string>(c.lc_all) : std::nullopt);
    ScopedEnv lc_messages("LC_MESSAGES",
                          c.lc_messages ? std::optional<std::string>(c.lc_messages) : std::nullopt);
    ScopedEnv lang("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);

    const PrinterHandle handle(c.printer ? CKString(c.printer) : CKString());
    // A null pointer means no printer at all; the row with u"" passes a handle with an empty name
    // instead. Both must end at the locale.
    const bool compiled_in = TextResourceLoader::Initialize(c.printer ? &handle : nullptr, false);

    EXPECT_EQ(CurrentTextLanguage(), c.language);
    // Initialize() returns true when the language has texts of its own. For Tehran the catalog is
    // "en" but the language "fa", so false is expected.
    EXPECT_EQ(compiled_in, c.texts->language == std::string(c.language));
    EXPECT_EQ(TextResourceLoader::IsRightToLeftLanguage(), c.right_to_left);
    EXPECT_EQ(TextResourceLoader::LoadStringW(kTextCodeFormat).str(),
              c.texts->Find(kTextCodeFormat));
    // An id without a text gives an empty string and not an error.
    EXPECT_TRUE(TextResourceLoader::LoadStringW(4242).IsEmpty());
  }
}

TEST_F(TextResourceLoaderTest, MissingRegistryFileMeansTheLocale) {
  // No registry file is written in this test. This value replaces the fixture's en_US, so "de"
  // must come from the locale and not from a default.
  ScopedEnv lang("LANG", "de_CH.UTF-8");
  const PrinterHandle handle(u"Office");
  TextResourceLoader::Initialize(&handle, false);
  EXPECT_EQ(CurrentTextLanguage(), "de");
}

TEST_F(TextResourceLoaderTest, EachThreadKeepsTheLanguageOfItsOwnPrinter) {
  WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Berlin]\r\n"
      "\"Language\"=\"de-DE\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Haifa]\r\n"
      "\"Language\"=\"he-IL\"\r\n");
  // Both threads initialise before either reads, so a shared state would show up.
  std::barrier both_initialised(2);
  struct Seen {
    CKString title;
    bool right_to_left = false;
  };
  // Results go into a Seen owned by the test body, one per thread, so the threads write to
  // separate objects and need no lock.
  auto job = [&](const char16_t* printer, Seen& seen) {
    const PrinterHandle handle(printer);
    TextResourceLoader::Initialize(&handle, false);
    both_initialised.arrive_and_wait();
    seen.title = TextResourceLoader::LoadStringW(kTextCloudPrintTitle);
    seen.right_to_left = TextResourceLoader::IsRightToLeftLanguage();
  };
  Seen berlin, haifa;
  // std::thread copies its arguments; std::ref makes the job write to the object here and not to a
  // copy.
  std::thread first(job, u"Berlin", std::ref(berlin));
  std::thread second(job, u"Haifa", std::ref(haifa));
  // Both joins come before the checks, which read what the threads wrote.
  first.join();
  second.join();

  EXPECT_EQ(berlin.title.str(), kGermanTexts.Find(kTextCloudPrintTitle));
  EXPECT_FALSE(berlin.right_to_left);
  EXPECT_EQ(haifa.title.str(), kHebrewTexts.Find(kTextCloudPrintTitle));
  EXPECT_TRUE(haifa.right_to_left);
}

// Callers fill the placeholders positionally, so every language must keep them in order.
TEST_F(TextResourceLoaderTest, EveryLanguageKeepsThePlaceholdersInOrder) {
  // The markers are listed in the order in which callers pass the arguments. They are easily found
  // in the result and contain no percent sign.
  struct Placeholders {
    uint32_t id;
    std::vector<std::u16string> markers;
  };
  // A new text with placeholders needs a row here. In the kTextExceptionFormat row, the third
  // marker is the printed form of a number, because that placeholder takes an integer.
  const Placeholders texts[] = {
      {kTextCloudPrintTitle, {}},
      {kTextAlertFormat, {u"<title>", u"<detail>"}},
      {kTextLoginRefused, {}},
      {kTextCodeFormat, {u"<title>", u"<code>"}},
      {kTextConfirmationCaptionFormat, {u"<title>"}},
      {kTextConfirmationFormat, {u"<job name>", u"<submitted>"}},
      {kTextUnexpectedErrorCodeFormat, {u"<printer>"}},
      {kTextExceptionCaption, {}},
      {kTextExceptionFormat, {u"<what>", u"<source>", u"424242", u"<function>"}},
      {kTextExceptionContext, {u"<contexts>"}},
      {kTextUnknownException, {}},
  };
  for (const TextCatalog* catalog : {&kEnglishTexts, &kGermanTexts, &kHebrewTexts, &kArabicTexts}) {
    const std::string language = catalog->language;
    // The same printer P gets each catalog's language in turn, and Initialize() must be called
    // again to pick it up.
    WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\P]\r\n\"Language\"=\"" +
                  language + "\"\r\n");
    const PrinterHandle handle(u"P");
    ASSERT_TRUE(TextResourceLoader::Initialize(&handle, false)) << language;
    for (const Placeholders& text : texts) {
      SCOPED_TRACE(testing::Message() << language << " text " << text.id);
      const CKString format = TextResourceLoader::LoadStringW(text.id);
      ASSERT_FALSE(format.IsBlank());
      // Makes sure that a text missing from a translation is not quietly replaced by the English
      // one.
      EXPECT_EQ(format.str(), catalog->Find(text.id)) << "not the language's own text";
      CKString formatted;
      const auto& m = text.markers;
      // Format() takes its arguments one by one, so each marker count needs its own case. A count
      // without a case leaves formatted empty, and the marker search below then fails.
      switch (m.size()) {
        case 0:
          formatted.Format(format);
          break;
        case 1:
          formatted.Format(format, m[0]);
          break;
        case 2:
          formatted.Format(format, m[0], m[1]);
          break;
        case 4:
          // Passes the integer 424242 in place of m[2], which is its text form.
          formatted.Format(format, m[0], m[1], 424242, m[3]);
          break;
      }
      const std::u16string& result = formatted.str();
      size_t position = 0;
      // Each search begins after the previous marker: with "<title>" found at 0, the next one is
      // looked for from 7 on. Swapped placeholders therefore count as missing.
      for (const std::u16string& marker : m) {
        const size_t found = result.find(marker, position);
        ASSERT_NE(found, std::u16string::npos) << CKString(marker).ToUtf8() << " missing or early";
        position = found + marker.size();
      }
      // A percent sign in the result would mean that the text has more placeholders than the
      // callers fill.
      EXPECT_EQ(result.find(u'%'), std::u16string::npos) << "a placeholder was left over";
    }
  }
}

}  // namespace
}  // namespace kvspl::test
