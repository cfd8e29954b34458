/*
 * Builds the text of an unexpected-exception box from localised templates and shows it. The text
 * grows from top to bottom: the extra text, the formatted details, then one line with the context
 * names joined outermost first. A failure at one of these steps ends the call quietly, without a
 * box.
 */
#include "kvutil/kalvera_exception.h"

#include "kvutil/execution_context.h"
#include "kvutil/text_resource_loader.h"
#include "platform/message_box.h"

void KalveraException::DisplayExceptionMessage(
    bool /*first_flag*/, bool /*second_flag*/, const std::exception* exception,
    const CKString& source_file, int line, const CKString& function,
    const ExecutionContextStack& contexts, const OwnerWindow* /*owner*/, const CKString& extra_text,
    const CKString& caption) {
  // Called from exception handlers: nothing may escape from here, not even a failed allocation.
  try {
    // A null exception object and a null what() take the same localised fallback.
    const CKString what = exception != nullptr && exception->what() != nullptr
                              ? CKString::FromUtf8(exception->what())
                              : TextResourceLoader::LoadStringW(kvspl::kTextUnknownException);
    CKString text;
    if (!extra_text.IsBlank()) {
      text = extra_text;
      text += u"\n\n";
    }
    CKString details;
    // The arguments are matched by position to "%s", "%s", "%d", "%s", so their order here and in
    // the catalogues must change together.
    details.Format(TextResourceLoader::LoadStringW(kvspl::kTextExceptionFormat), what, source_file,
                   line, function);
    text += details;

    if (!contexts.IsEmpty()) {
      CKString joined;
      for (const CKString& name : contexts.GetNames()) {
        // Names "A" and "B" give "A > B".
        if (!joined.IsEmpty()) joined += u" > ";
        joined += name;
      }
      CKString context_line;
      context_line.Format(TextResourceLoader::LoadStringW(kvspl::kTextExceptionContext), joined);
      text += u'\n';
      text += context_line;
    }

    const CKString shown_caption =
        caption.IsEmpty() ? TextResourceLoader::LoadStringW(kvspl::kTextExceptionCaption) : caption;
    const uint32_t style =
        TextResourceLoader::IsRightToLeftLanguage() ? kMessageBoxRtlReading : kMessageBoxOk;
    ShowMessageBox(text, shown_caption, style);
  } catch (...) {
  }
}
