/*
 * Carries an alert's title, text and error code, and builds from the last two the single text to
 * show. The setters store what they get unchanged; trimming and line-break conversion happen only
 * when the formatted text is asked for.
 */
#include "records/kcloud_api_message.h"

#include <string>
#include <string_view>

KCloudAPIMessage::KCloudAPIMessage() = default;
KCloudAPIMessage::~KCloudAPIMessage() = default;

// Member by member, in declaration order.
KCloudAPIMessage::KCloudAPIMessage(const KCloudAPIMessage& other) = default;
KCloudAPIMessage& KCloudAPIMessage::operator=(const KCloudAPIMessage& other) = default;

void KCloudAPIMessage::SetAlertMessage(CKString& message) { alertMessage_ = message; }
// Gives the alert text as it was set, not the error code.
CKString KCloudAPIMessage::GetRawErrorMessage() { return alertMessage_; }
void KCloudAPIMessage::SetAlertTitle(CKString& title) { alertTitle_ = title; }
CKString KCloudAPIMessage::GetAlertTitle() { return alertTitle_; }
void KCloudAPIMessage::SetErrorCode(CKString& code) { errorCode_ = code; }
CKString KCloudAPIMessage::GetErrorCode() { return errorCode_; }

// Needs both text and title; an error code alone doesn't count.
bool KCloudAPIMessage::HaveAlertMessage() {
  return !alertMessage_.IsEmpty() && !alertTitle_.IsEmpty();
}

namespace {

bool IsSpace(char16_t unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n' || unit == u'\v' ||
         unit == u'\f' || unit == u'\u00a0';
}

// The result points into the caller's text, which must outlive it.
std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// For example, " Paper\r\nout " with code " 12 " gives "Paper\nout (12)".
CKString KCloudAPIMessage::GetFormattedAlertMessage() {
  // Services send line breaks in any of the three conventions; a message box wants one.
  std::u16string text;
  const std::u16string_view message = Trimmed(alertMessage_.view());
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == u'\r') {
      text += u'\n';
      // Skips the second half of a CR LF pair, which would otherwise add another break.
      if (i + 1 < message.size() && message[i + 1] == u'\n') ++i;
    } else {
      text += message[i];
    }
  }
  const std::u16string_view code = Trimmed(errorCode_.view());
  if (!code.empty()) {
    // Without a message the result is just "(12)", with no leading space.
    if (!text.empty()) text += u' ';
    text += u'(';
    text += code;
    text += u')';
  }
  return CKString(std::u16string_view(text));
}

// Clears all three together, so an old error code can't end up behind the next alert's text.
void KCloudAPIMessage::Invalidate() {
  alertMessage_ = CKString();
  alertTitle_ = CKString();
  errorCode_ = CKString();
}
