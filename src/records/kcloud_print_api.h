// KCloudPrintAPI: the communications library's client of the cloud print service, one object per
// cloud job.
//
// Calling order of a job: construct for the printer; RestoreEncryptedUserTokenData; when that
// succeeded IsMimeTypeSupported and CreateJob; when that succeeded SendJob; after a successful send
// GetJobSubmissionTime and GetJobName. After a failed step GetKCloudAPIResponse and GetHttpStatus
// tell what the service answered.
//
// The library implements the constructor, the destructor and the service operations; copying and
// the accessors are defined with the records.

#ifndef KVSPL_RECORDS_KCLOUD_PRINT_API_H_
#define KVSPL_RECORDS_KCLOUD_PRINT_API_H_

#include <cstdint>
#include <vector>

#include "base/byte_buffer.h"
#include "base/ckstring.h"
#include "platform/deadline.h"
#include "records/kcloud_api_job.h"
#include "records/kcloud_api_job_part.h"
#include "records/kcloud_api_mime_type.h"
#include "records/kcloud_api_response.h"
#include "records/kcloud_user_token.h"

class KCloudPrintAPI {
 public:
  // Where the object stands in the calling order above.
  enum E_STATE : uint32_t {
    STATE_CREATED = 0,
    STATE_SIGNED_IN = 1,
    STATE_JOB_CREATED = 2,
    STATE_JOB_SENT = 3,
    STATE_FAILED = 4,
  };

  // `cloudSetting` is the printer's device-settings feature 1049.
  KCloudPrintAPI(const CKString& printerName, uint32_t cloudSetting);
  KCloudPrintAPI(const KCloudPrintAPI& other);
  ~KCloudPrintAPI();
  KCloudPrintAPI& operator=(const KCloudPrintAPI& other);

  // True when the user's sign-in was restored from the ticket's enciphered token bytes.
  bool RestoreEncryptedUserTokenData(const ByteBuffer& tokenData, bool flag);
  // True when the service accepts documents of this type ("zip", for instance).
  bool IsMimeTypeSupported(const CKString& type);
  // True when the service created a job for the file.
  bool CreateJob(const CKString& fileName, const CKString& documentName);
  // True when the file at `path` was uploaded to the created job. A file still open for writing
  // is waited for until its writer lets go, or until `writerDeadline`: a file still being
  // written then fails the upload without sending it.
  bool SendJob(const CKString& path, const Deadline& writerDeadline = Deadline::Never());
  CKString GetJobName();
  CKString GetJobSubmissionTime();
  // The last answer of the service; copy it to keep it.
  KCloudAPIResponse& GetKCloudAPIResponse();

  // HTTP status of the last exchange with the service.
  uint32_t GetHttpStatus();
  // The name under which the user's token data is kept: "CloudUserTokenData".
  static const char16_t* GetPersistedDataName();

 private:
  E_STATE GetCurrentState();
  void SetCurrentState(E_STATE state);

  KCloudUserToken userToken_;
  KCloudAPIResponse response_;
  KCloudAPIJob job_;
  std::vector<KCloudAPIJobPart> jobParts_;
  std::vector<KCloudAPIMimeType> mimeTypes_;
  E_STATE currentState_ = STATE_CREATED;
  bool tokenRestored_ = false;
  bool mimeTypesLoaded_ = false;
  bool jobCreated_ = false;
  bool jobSent_ = false;
  CKString printerName_;
  CKString serviceUrl_;
  CKString jobMimeType_;
  CKString documentName_;
  CKString uploadUrl_;
  uint32_t cloudSetting_ = 0;
  uint32_t httpStatus_ = 0;
};

#endif  // KVSPL_RECORDS_KCLOUD_PRINT_API_H_
