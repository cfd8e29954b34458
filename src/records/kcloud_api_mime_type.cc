/*
 * Keeps one entry of the service's type list as plain values that KCloudPrintAPI fills and later
 * searches.
 */
#include "records/kcloud_api_mime_type.h"

KCloudAPIMimeType::KCloudAPIMimeType() = default;
KCloudAPIMimeType::~KCloudAPIMimeType() = default;

KCloudAPIMimeType::KCloudAPIMimeType(const KCloudAPIMimeType& other) = default;
KCloudAPIMimeType& KCloudAPIMimeType::operator=(const KCloudAPIMimeType& other) = default;

// The text setters take a non-const reference, so callers need a named CKString; a temporary does
// not bind.
void KCloudAPIMimeType::SetFileExtension(CKString& extension) { fileExtension_ = extension; }
CKString KCloudAPIMimeType::GetFileExtension() { return fileExtension_; }
void KCloudAPIMimeType::SetMimeTypeId(CKString& id) { mimeTypeId_ = id; }
CKString KCloudAPIMimeType::GetMimeTypeId() { return mimeTypeId_; }
void KCloudAPIMimeType::SetMimeTypeValue(CKString& value) { mimeTypeValue_ = value; }
CKString KCloudAPIMimeType::GetMimeTypeValue() { return mimeTypeValue_; }
// KCloudPrintAPI passes true for an entry without a "supported" member, and false when that member
// is not a boolean.
void KCloudAPIMimeType::SetSupportedType(bool supported) { supportedType_ = supported; }
bool KCloudAPIMimeType::GetSupportedType() { return supportedType_; }
