#include "kvutil/text_resource_loader.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "kvutil/printer_settings.h"
#include "kvutil/text_catalog.h"

namespace {

using kvspl::TextCatalog;

constexpr std::array<const TextCatalog*, 4> kCatalogs = {
    &kvspl::kEnglishTexts, &kvspl::kGermanTexts, &kvspl::kHebrewTexts, &kvspl::kArabicTexts};

constexpr std::array<std::string_view, 4> kRightToLeftLanguages = {"ar", "he", "fa", "ur"};

// The longest primary language subtag there is; a longer text is no language, and is kept cut
// to this length (it matches no catalogue and no right-to-left language either way).
constexpr size_t kLanguageUnits = 8;

// A thread's choice, kept without a destructor: the Windows build keeps thread_local objects in
// storage that the thread's end frees before it runs their destructors, so a destructor (such as
// a std::string's) would run in freed memory, which by then may belong to another thread.
struct ThreadTexts {
  bool chosen = false;
  char language[kLanguageUnits + 1] = "en";
  const TextCatalog* catalog = &kvspl::kEnglishTexts;

  std::string_view Language() const { return language; }
};
static_assert(std::is_trivially_destructible_v<ThreadTexts>);

thread_local ThreadTexts current;

// "de-DE", "de_DE.UTF-8", "he_IL@euro" -> "de", "de", "he". Nothing for an empty tag.
std::string PrimarySubtag(std::string_view tag) {
  std::string primary;
  for (char c : tag) {
    if (c == '-' || c == '_' || c == '.' || c == '@') break;
    primary += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (primary == "c" || primary == "posix") return "en";
  if (primary == "iw") return "he";
  return primary;
}

std::string LocaleLanguage() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return PrimarySubtag(value);
  }
  return "en";
}

std::string PrinterLanguage(const PrinterHandle* printer) {
  if (printer == nullptr) return {};
  const auto key = kvspl::OpenPrinterSettingsKey(printer->name());
  if (!key) return {};
  const CKString tag = key->GetStringValue(u"Language", CKString());
  return tag.IsBlank() ? std::string() : PrimarySubtag(tag.ToUtf8());
}

void Choose(std::string_view language) {
  if (language.empty()) language = "en";
  language = language.substr(0, kLanguageUnits);
  current.chosen = true;
  language.copy(current.language, language.size());
  current.language[language.size()] = '\0';
  current.catalog = nullptr;
  for (const TextCatalog* catalog : kCatalogs) {
    if (current.Language() == catalog->language) current.catalog = catalog;
  }
}

ThreadTexts& Current() {
  if (!current.chosen) Choose(LocaleLanguage());
  return current;
}

}  // namespace

bool TextResourceLoader::Initialize(const PrinterHandle* printer, bool /*flag*/) {
  std::string language = PrinterLanguage(printer);
  if (language.empty()) language = LocaleLanguage();
  Choose(language);
  return current.catalog != nullptr;
}

CKString TextResourceLoader::LoadStringW(uint32_t id) {
  const ThreadTexts& texts = Current();
  const char16_t* text = texts.catalog != nullptr ? texts.catalog->Find(id) : nullptr;
  if (text == nullptr) text = kvspl::kEnglishTexts.Find(id);
  return text != nullptr ? CKString(text) : CKString();
}

bool TextResourceLoader::IsRightToLeftLanguage() {
  const std::string_view language = Current().Language();
  for (std::string_view rtl : kRightToLeftLanguages) {
    if (language == rtl) return true;
  }
  return false;
}

namespace kvspl {

std::string CurrentTextLanguage() { return std::string(Current().Language()); }

}  // namespace kvspl
