// KCloudAPIMimeType: a document type of the cloud print service and whether the service takes
// it.

#ifndef KVSPL_RECORDS_KCLOUD_API_MIME_TYPE_H_
#define KVSPL_RECORDS_KCLOUD_API_MIME_TYPE_H_

#include "base/ckstring.h"

class KCloudAPIMimeType {
 public:
  KCloudAPIMimeType();  // empty texts, not supported
  KCloudAPIMimeType(const KCloudAPIMimeType& other);
  ~KCloudAPIMimeType();
  KCloudAPIMimeType& operator=(const KCloudAPIMimeType& other);

  void SetFileExtension(CKString& extension);
  CKString GetFileExtension();
  void SetMimeTypeId(CKString& id);
  CKString GetMimeTypeId();
  void SetMimeTypeValue(CKString& value);
  CKString GetMimeTypeValue();
  void SetSupportedType(bool supported);
  bool GetSupportedType();

 private:
  CKString fileExtension_;
  CKString mimeTypeId_;
  CKString mimeTypeValue_;
  bool supportedType_ = false;
};

#endif  // KVSPL_RECORDS_KCLOUD_API_MIME_TYPE_H_
