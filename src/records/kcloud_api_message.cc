#include "records/kcloud_api_message.h"

// Member by member, in declaration order.
KCloudAPIMessage::KCloudAPIMessage(const KCloudAPIMessage& other) = default;
KCloudAPIMessage& KCloudAPIMessage::operator=(const KCloudAPIMessage& other) = default;

void KCloudAPIMessage::SetAlertMessage(CKString& message) { alertMessage_ = message; }
CKString KCloudAPIMessage::GetRawErrorMessage() { return alertMessage_; }
void KCloudAPIMessage::SetAlertTitle(CKString& title) { alertTitle_ = title; }
CKString KCloudAPIMessage::GetAlertTitle() { return alertTitle_; }
void KCloudAPIMessage::SetErrorCode(CKString& code) { errorCode_ = code; }
CKString KCloudAPIMessage::GetErrorCode() { return errorCode_; }

bool KCloudAPIMessage::HaveAlertMessage() {
  return !alertMessage_.IsEmpty() && !alertTitle_.IsEmpty();
}
