/*
 * Holds a part's own fields directly and passes everything about its document type on to
 * mimeType_. The directly held fields have setters but no getters, so of the values set here only
 * those of the type can be read back one by one.
 */
#include "records/kcloud_api_job_part.h"

KCloudAPIJobPart::KCloudAPIJobPart() = default;
KCloudAPIJobPart::~KCloudAPIJobPart() = default;

// Copies member by member, so the fields without a getter travel with the part too.
KCloudAPIJobPart::KCloudAPIJobPart(const KCloudAPIJobPart& other) = default;
KCloudAPIJobPart& KCloudAPIJobPart::operator=(const KCloudAPIJobPart& other) = default;

void KCloudAPIJobPart::SetConversionBlobId(CKString& id) { conversionBlobId_ = id; }
// Leaves mimeType_ alone: after a call with "a.pdf", GetFileExtension still answers what the type
// holds.
void KCloudAPIJobPart::SetFileName(CKString& name) { fileName_ = name; }
void KCloudAPIJobPart::SetIsAdvertisement(bool isAdvertisement) {
  isAdvertisement_ = isAdvertisement;
}
void KCloudAPIJobPart::SetJobPartId(CKString& id) { jobPartId_ = id; }
void KCloudAPIJobPart::SetJobPartNumber(CKString& number) { jobPartNumber_ = number; }
void KCloudAPIJobPart::SetOriginalFileSize(CKString& size) { originalFileSize_ = size; }

// Extension, id, value and supported flag are each set by a call of their own; this class doesn't
// check that they agree.
void KCloudAPIJobPart::SetMimeFileExtension(CKString& extension) {
  mimeType_.SetFileExtension(extension);
}
void KCloudAPIJobPart::SetMimeTypeId(CKString& id) { mimeType_.SetMimeTypeId(id); }
void KCloudAPIJobPart::SetMimeTypeValue(CKString& value) { mimeType_.SetMimeTypeValue(value); }
void KCloudAPIJobPart::SetMimeSupportedType(bool supported) {
  mimeType_.SetSupportedType(supported);
}
CKString KCloudAPIJobPart::GetFileExtension() { return mimeType_.GetFileExtension(); }
CKString KCloudAPIJobPart::GetMimeTypeId() { return mimeType_.GetMimeTypeId(); }
CKString KCloudAPIJobPart::GetMimeTypeValue() { return mimeType_.GetMimeTypeValue(); }
bool KCloudAPIJobPart::GetSupportedType() { return mimeType_.GetSupportedType(); }
