/*
 * Keeps a sign-in's addresses, times and token, and wipes the token on destruction. Times come in
 * as text, are stored as UtcTime and are formatted only on request.
 */
#include "records/kcloud_user_token.h"

KCloudUserToken::KCloudUserToken() = default;
// The token data is a credential: its memory is wiped before it is given back.
KCloudUserToken::~KCloudUserToken() { userTokenData_.SecureErase(); }

KCloudUserToken::KCloudUserToken(const KCloudUserToken& other) = default;
KCloudUserToken& KCloudUserToken::operator=(const KCloudUserToken& other) = default;

void KCloudUserToken::SetPrimaryURL(CKString& url) { primaryUrl_ = url; }
CKString KCloudUserToken::GetPrimaryURL() { return primaryUrl_; }
void KCloudUserToken::SetSecondaryURL(CKString& url) { secondaryUrl_ = url; }
CKString KCloudUserToken::GetSecondaryURL() { return secondaryUrl_; }

void KCloudUserToken::SetCreationTime(CKString& iso8601) {
  creationTime_.SetWithIso8601String(iso8601, true);
}
UtcTime KCloudUserToken::GetCreationTime() { return creationTime_; }
// The zone is applied at each call, so the text can differ after a zone change while the stored
// time does not.
CKString KCloudUserToken::GetFriendlyCreationTime() {
  return creationTime_.FormatTimeInCurrentTimeZone(kvspl::kFriendlyTimeFormat);
}

void KCloudUserToken::SetExpirationTime(CKString& iso8601) {
  expirationTime_.SetWithIso8601String(iso8601, true);
}
UtcTime KCloudUserToken::GetExpirationTime() { return expirationTime_; }
CKString KCloudUserToken::GetFriendlyExpirationTime() {
  return expirationTime_.FormatTimeInCurrentTimeZone(kvspl::kFriendlyTimeFormat);
}

// The caller's own string still holds the credential afterwards and is the caller's to erase.
void KCloudUserToken::SetUserToken(CKString& token) { userTokenData_ = token; }
// Returned by value, beyond the reach of this destructor: the receiver must wipe it, as BearerOf
// does.
CKString KCloudUserToken::GetUserTokenData() { return userTokenData_; }
