// TextResourceLoader: the localised texts of message boxes, by numeric id, and the reading order
// they need.
//
// Initialize prepares the texts of one printer's language for the calling thread: the language
// comes from the printer's settings (the text value "Language" under
// HKEY_LOCAL_MACHINE\Software\Kalvera\Printers\<printer name>, a tag such as "de-DE" or
// "he-IL"), else from the locale (LC_ALL, LC_MESSAGES, LANG). Each job thread initialises its own
// texts, so two jobs for printers of different languages never see each other's.
//
// English is built in; other languages are catalogues compiled into the program. A text missing
// from the chosen language falls back to English, and an unknown id gives an empty text.
// Arabic, Hebrew, Persian and Urdu read right to left.

#ifndef KVSPL_PLATFORM_TEXT_RESOURCE_LOADER_H_
#define KVSPL_PLATFORM_TEXT_RESOURCE_LOADER_H_

#include <cstdint>

#include "platform/ckstring.h"
#include "platform/printer.h"

class TextResourceLoader {
 public:
  // Chooses the calling thread's language for `printer` (null: the locale's). The flag is the
  // library's; the agent passes false. True when a language was chosen.
  static bool Initialize(const PrinterHandle* printer, bool flag);
  static CKString LoadStringW(uint32_t id);
  static bool IsRightToLeftLanguage();
};

#endif  // KVSPL_PLATFORM_TEXT_RESOURCE_LOADER_H_
