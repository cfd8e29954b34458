/*
 * Passes all alert calls on to the one message object, while the other details of an answer are
 * public fields written directly.
 */
#include "records/kcloud_api_response.h"

KCloudAPIResponse::KCloudAPIResponse() = default;
KCloudAPIResponse::~KCloudAPIResponse() = default;

// Member by member, in declaration order; the UI parameter groups element by element.
KCloudAPIResponse::KCloudAPIResponse(const KCloudAPIResponse& other) = default;
// Assigning a fresh response, as KCloudPrintAPI does before recording an answer, drops the earlier
// alert and details.
KCloudAPIResponse& KCloudAPIResponse::operator=(const KCloudAPIResponse& other) = default;

void KCloudAPIResponse::SetAlertMessage(CKString& message) { message_.SetAlertMessage(message); }
void KCloudAPIResponse::SetAlertTitle(CKString& title) { message_.SetAlertTitle(title); }
void KCloudAPIResponse::SetErrorCode(CKString& code) { message_.SetErrorCode(code); }
CKString KCloudAPIResponse::GetAlertTitle() { return message_.GetAlertTitle(); }
CKString KCloudAPIResponse::GetAlertMessage() { return message_.GetFormattedAlertMessage(); }
bool KCloudAPIResponse::HaveAlertMessage() { return message_.HaveAlertMessage(); }
// Clears the alert only; status, succeeded, body and the other public fields keep their values.
void KCloudAPIResponse::InvalidateAlertMessage() { message_.Invalidate(); }
