// KCloudUserToken: a user's sign-in with the cloud print service: where to reach the service,
// when the sign-in was made and when it expires, and the token itself.

#ifndef KVSPL_RECORDS_KCLOUD_USER_TOKEN_H_
#define KVSPL_RECORDS_KCLOUD_USER_TOKEN_H_

#include "base/ckstring.h"
#include "kvutil/utc_time.h"

class KCloudUserToken {
 public:
  KCloudUserToken();  // empty texts, both times the zero time
  KCloudUserToken(const KCloudUserToken& other);
  ~KCloudUserToken();
  KCloudUserToken& operator=(const KCloudUserToken& other);

  void SetPrimaryURL(CKString& url);
  CKString GetPrimaryURL();
  void SetSecondaryURL(CKString& url);
  CKString GetSecondaryURL();
  // Times from ISO 8601 text; a text that is not one leaves the time as it was, unreported.
  void SetCreationTime(CKString& iso8601);
  UtcTime GetCreationTime();
  CKString GetFriendlyCreationTime();  // "2021-3-4 8:04:09 AM", in the local time zone
  void SetExpirationTime(CKString& iso8601);
  UtcTime GetExpirationTime();
  CKString GetFriendlyExpirationTime();
  void SetUserToken(CKString& token);
  CKString GetUserTokenData();

 private:
  CKString primaryUrl_;
  CKString secondaryUrl_;
  UtcTime creationTime_;
  UtcTime expirationTime_;
  CKString userTokenData_;
};

#endif  // KVSPL_RECORDS_KCLOUD_USER_TOKEN_H_
