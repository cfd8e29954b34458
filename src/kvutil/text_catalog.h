// The texts of the message boxes in each language, compiled into the program. English is the
// built-in language: every id has an English text, and a text missing from another catalogue
// falls back to it. Placeholders are printf-style ("%s", "%d") and each catalogue keeps them in
// the order English has them, because callers format them positionally.

#ifndef KVSPL_KVUTIL_TEXT_CATALOG_H_
#define KVSPL_KVUTIL_TEXT_CATALOG_H_

#include <cstdint>
#include <span>

namespace kvspl {

struct TextEntry {
  uint32_t id;
  const char16_t* text;
};

struct TextCatalog {
  const char* language;  // primary language subtag in lower case: "en", "de", ...
  std::span<const TextEntry> texts;

  // The text of `id`, or null when this catalogue has none.
  const char16_t* Find(uint32_t id) const {
    for (const TextEntry& entry : texts) {
      if (entry.id == id) return entry.text;
    }
    return nullptr;
  }
};

extern const TextCatalog kEnglishTexts;
extern const TextCatalog kGermanTexts;
extern const TextCatalog kHebrewTexts;
extern const TextCatalog kArabicTexts;

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_TEXT_CATALOG_H_
