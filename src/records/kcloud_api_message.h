// KCloudAPIMessage: the alert that the cloud print service may send with an answer: a message, a
// title and an error code, as the service gave them.
//
// The communications library constructs and destroys the message and composes its alert for
// display (GetFormattedAlertMessage); copying and the accessors belong to the record itself.

#ifndef KVSPL_RECORDS_KCLOUD_API_MESSAGE_H_
#define KVSPL_RECORDS_KCLOUD_API_MESSAGE_H_

#include "base/ckstring.h"

class KCloudAPIMessage {
 public:
  KCloudAPIMessage();  // no alert: all three texts empty
  KCloudAPIMessage(const KCloudAPIMessage& other);
  ~KCloudAPIMessage();
  KCloudAPIMessage& operator=(const KCloudAPIMessage& other);

  void SetAlertMessage(CKString& message);
  void SetAlertTitle(CKString& title);
  CKString GetAlertTitle();
  void SetErrorCode(CKString& code);
  // True only when both the alert message and the alert title are non-empty.
  bool HaveAlertMessage();

  // The alert as the user reads it: the raw message without surrounding white space and with
  // its line breaks as "\n", followed by " (code)" when the service gave an error code.
  CKString GetFormattedAlertMessage();
  // Forgets the alert: message, title and code become empty, so there is no alert any more.
  void Invalidate();

 private:
  CKString GetRawErrorMessage();
  CKString GetErrorCode();

  CKString alertMessage_;  // as the service sent it; the user sees GetFormattedAlertMessage
  CKString alertTitle_;
  CKString errorCode_;
};

#endif  // KVSPL_RECORDS_KCLOUD_API_MESSAGE_H_
