// TextResourceLoader: the localised texts of message boxes, by numeric id, and the reading order
// they need.
//
// Initialize prepares the texts of one printer's language for the calling thread: the language
// comes from the printer's settings (the text value "Language" under
// HKEY_LOCAL_MACHINE\Software\Kalvera\Printers\<printer name>, a tag such as "de-DE" or
// "he-IL"), else from the locale (the first of LC_ALL, LC_MESSAGES and LANG that is set, such as
// "de_DE.UTF-8"; "C" and "POSIX" are English). Only the primary language subtag counts, without
// letter case; "iw" is the old tag of Hebrew. Each job thread initialises its own texts, so two
// jobs for printers of different languages never see each other's. A thread that never called
// Initialize gets the locale's language.
//
// English is built in; German, Hebrew and Arabic are catalogues compiled into the program
// (text_catalog.h). A text missing from the chosen language falls back to English, and an
// unknown id gives an empty text. Arabic, Hebrew, Persian and Urdu read right to left, whether or
// not their texts are compiled in: the reading order follows the user's language.

#ifndef KVSPL_KVUTIL_TEXT_RESOURCE_LOADER_H_
#define KVSPL_KVUTIL_TEXT_RESOURCE_LOADER_H_

#include <cstdint>
#include <string>

#include "base/ckstring.h"
#include "platform/printer.h"

class TextResourceLoader {
 public:
  // Chooses the calling thread's language for `printer` (null: the locale's). The flag is the
  // library's; the agent passes false. True when texts of the chosen language are compiled in;
  // false when they fall back to English.
  static bool Initialize(const PrinterHandle* printer, bool flag);
  static CKString LoadStringW(uint32_t id);
  static bool IsRightToLeftLanguage();
};

namespace kvspl {

// The primary language subtag chosen for the calling thread ("en", "de", "he", "fr", ...).
std::string CurrentTextLanguage();

// Ids of the texts, with their placeholders in order. Every catalogue keeps that order.
inline constexpr uint32_t kTextCloudPrintTitle = 1021;
inline constexpr uint32_t kTextAlertFormat = 1451;                // title, alert detail
inline constexpr uint32_t kTextLoginRefused = 4589;               // detail after HTTP 401
inline constexpr uint32_t kTextCodeFormat = 1076;                 // title, code
inline constexpr uint32_t kTextConfirmationCaptionFormat = 2261;  // title
inline constexpr uint32_t kTextConfirmationFormat = 3959;         // job name, submission time
inline constexpr uint32_t kTextUnexpectedErrorCodeFormat = 2565;  // printer name
// The exception display.
inline constexpr uint32_t kTextExceptionCaption = 5100;
inline constexpr uint32_t kTextExceptionFormat = 5101;   // what, source file, line (%d), function
inline constexpr uint32_t kTextExceptionContext = 5102;  // the execution contexts, joined
inline constexpr uint32_t kTextUnknownException = 5103;

}  // namespace kvspl

#endif  // KVSPL_KVUTIL_TEXT_RESOURCE_LOADER_H_
