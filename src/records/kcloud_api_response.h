// KCloudAPIResponse: what the cloud print service answered to the last request of a
// KCloudPrintAPI: its alert, and the details the library keeps of the answer.
//
// The library fills a response and destroys it; the agent copies the API object's last response
// and reads its alert through the accessors. Copies are deep: the UI parameter groups are copied
// element by element.

#ifndef KVSPL_RECORDS_KCLOUD_API_RESPONSE_H_
#define KVSPL_RECORDS_KCLOUD_API_RESPONSE_H_

#include <vector>

#include "base/ckstring.h"
#include "records/kcloud_api_message.h"
#include "records/ui_param.h"

class KCloudAPIResponse {
 public:
  KCloudAPIResponse();  // no alert, nothing answered
  KCloudAPIResponse(const KCloudAPIResponse& other);
  ~KCloudAPIResponse();
  KCloudAPIResponse& operator=(const KCloudAPIResponse& other);

  // The alert, kept in the response's message.
  void SetAlertMessage(CKString& message);
  void SetAlertTitle(CKString& title);
  void SetErrorCode(CKString& code);
  CKString GetAlertTitle();
  // The formatted alert (KCloudAPIMessage::GetFormattedAlertMessage), not the raw text.
  CKString GetAlertMessage();
  bool HaveAlertMessage();
  void InvalidateAlertMessage();

 private:
  KCloudAPIMessage message_;

 public:
  // The rest of the answer as the library records it; no accessors.
  CKString status;
  bool succeeded = false;
  bool signInRequired = false;
  CKString requestUrl;
  CKString contentType;
  CKString body;
  std::vector<UIParamGroup> uiParamGroups;
};

#endif  // KVSPL_RECORDS_KCLOUD_API_RESPONSE_H_
