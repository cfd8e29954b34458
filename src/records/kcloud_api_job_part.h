// KCloudAPIJobPart: one file of a cloud job, with its document type.
//
// The Mime* and type getters act on the part's embedded KCloudAPIMimeType. The part's own file
// name can be set but not read back; GetFileExtension is the extension of the part's type, not
// of its file name.

#ifndef KVSPL_RECORDS_KCLOUD_API_JOB_PART_H_
#define KVSPL_RECORDS_KCLOUD_API_JOB_PART_H_

#include "base/ckstring.h"
#include "records/kcloud_api_mime_type.h"

class KCloudAPIJobPart {
 public:
  KCloudAPIJobPart();  // empty texts, no advertisement, an empty type
  KCloudAPIJobPart(const KCloudAPIJobPart& other);
  ~KCloudAPIJobPart();
  KCloudAPIJobPart& operator=(const KCloudAPIJobPart& other);

  void SetConversionBlobId(CKString& id);
  void SetFileName(CKString& name);
  void SetIsAdvertisement(bool isAdvertisement);
  void SetJobPartId(CKString& id);
  void SetJobPartNumber(CKString& number);
  void SetOriginalFileSize(CKString& size);

  void SetMimeFileExtension(CKString& extension);
  void SetMimeTypeId(CKString& id);
  void SetMimeTypeValue(CKString& value);
  void SetMimeSupportedType(bool supported);
  CKString GetFileExtension();
  CKString GetMimeTypeId();
  CKString GetMimeTypeValue();
  bool GetSupportedType();

 private:
  CKString conversionBlobId_;
  CKString fileName_;
  bool isAdvertisement_ = false;
  CKString jobPartId_;
  CKString jobPartNumber_;     // a text as the service gives it, not a number
  CKString originalFileSize_;  // likewise
  KCloudAPIMimeType mimeType_;
};

#endif  // KVSPL_RECORDS_KCLOUD_API_JOB_PART_H_
