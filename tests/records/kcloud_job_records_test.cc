// The cloud job records: KCloudAPIJob, KCloudAPIMimeType, KCloudAPIJobPart, KCloudUserToken, and
// what of KCloudPrintAPI needs no API object.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/kcloud_api_job.h"
#include "records/kcloud_api_job_part.h"
#include "records/kcloud_api_mime_type.h"
#include "records/kcloud_print_api.h"
#include "records/kcloud_user_token.h"
#include "support/scoped_time_zone.h"

namespace kvspl::test {
namespace {

template <typename Record>
struct TextField {
  const char* name;
  void (Record::*set)(CKString&);
  CKString (Record::*get)();
};

template <typename Record>
struct TimeField {
  const char* name;
  void (Record::*set)(CKString&);
  UtcTime (Record::*get)();
  CKString (Record::*friendly)();
};

std::u16string ValueOf(const char* name, const char16_t* round) {
  return CKString::FromUtf8(name).str() + u" " + round;
}

void SetAll(auto& record, const auto& fields, const char16_t* round) {
  for (const auto& field : fields) {
    CKString value(ValueOf(field.name, round));
    (record.*field.set)(value);
  }
}

void ExpectAll(auto& record, const auto& fields, const char16_t* round) {
  for (const auto& field : fields) {
    EXPECT_EQ((record.*field.get)().str(), ValueOf(field.name, round)) << field.name;
  }
}

// Every text of a record reads back what its own setter wrote (no two accessors share a member),
// copies and assignments carry every text, and changing the source afterwards leaves them alone.
template <typename Record>
void ExpectTextFields(const std::vector<TextField<Record>>& fields) {
  Record record;
  for (const auto& field : fields) EXPECT_TRUE((record.*field.get)().IsEmpty()) << field.name;
  SetAll(record, fields, u"one");
  ExpectAll(record, fields, u"one");

  Record copy(record);
  Record assigned;
  assigned = record;
  SetAll(record, fields, u"two");
  ExpectAll(copy, fields, u"one");
  ExpectAll(assigned, fields, u"one");
  ExpectAll(record, fields, u"two");
}

// Every time reads back what its own setter parsed, friendly in the local zone; a text that is
// not ISO 8601 leaves the time as it was; copies carry the times.
template <typename Record>
void ExpectTimeFields(const std::vector<TimeField<Record>>& fields) {
  ScopedTimeZone utc("UTC");
  Record record;
  const char16_t* times[] = {u"2021-03-04T08:04:09Z", u"2021-03-04T13:05:00Z",
                             u"2021-03-04T00:00:00Z"};
  const char16_t* friendly[] = {u"2021-3-4 8:04:09 AM", u"2021-3-4 1:05:00 PM",
                                u"2021-3-4 12:00:00 AM"};
  for (size_t i = 0; i < fields.size(); ++i) {
    CKString text(times[i]);
    (record.*fields[i].set)(text);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ((record.*fields[i].friendly)().str(), friendly[i]) << fields[i].name;
    UtcTime expected;
    ASSERT_TRUE(expected.SetWithIso8601String(times[i], true));
    EXPECT_EQ((record.*fields[i].get)(), expected) << fields[i].name;
  }

  Record copy(record);
  for (const auto& field : fields) {
    CKString garbage(u"yesterday");
    (record.*field.set)(garbage);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ((record.*fields[i].friendly)().str(), friendly[i]) << fields[i].name;
    EXPECT_EQ((copy.*fields[i].friendly)().str(), friendly[i]) << fields[i].name;
  }

  ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ((record.*fields[0].friendly)().str(), u"2021-3-4 9:04:09 AM");
}

TEST(KCloudAPIJobTest, Accessors) {
  ExpectTextFields<KCloudAPIJob>({
      {"pin", &KCloudAPIJob::SetConfirmationPin, &KCloudAPIJob::GetConfirmationPin},
      {"client", &KCloudAPIJob::SetJobClient, &KCloudAPIJob::GetJobClient},
      {"id", &KCloudAPIJob::SetJobId, &KCloudAPIJob::GetJobId},
      {"name", &KCloudAPIJob::SetJobName, &KCloudAPIJob::GetJobName},
      {"file", &KCloudAPIJob::SetFileName, &KCloudAPIJob::GetFileName},
  });
  ExpectTimeFields<KCloudAPIJob>(
      {{"submitted", &KCloudAPIJob::SetSubmissionDate, &KCloudAPIJob::GetSubmissionDate,
        &KCloudAPIJob::GetFriendlySubmissionDate}});
}

TEST(KCloudUserTokenTest, Accessors) {
  ExpectTextFields<KCloudUserToken>({
      {"primary", &KCloudUserToken::SetPrimaryURL, &KCloudUserToken::GetPrimaryURL},
      {"secondary", &KCloudUserToken::SetSecondaryURL, &KCloudUserToken::GetSecondaryURL},
      {"token", &KCloudUserToken::SetUserToken, &KCloudUserToken::GetUserTokenData},
  });
  ExpectTimeFields<KCloudUserToken>({
      {"created", &KCloudUserToken::SetCreationTime, &KCloudUserToken::GetCreationTime,
       &KCloudUserToken::GetFriendlyCreationTime},
      {"expires", &KCloudUserToken::SetExpirationTime, &KCloudUserToken::GetExpirationTime,
       &KCloudUserToken::GetFriendlyExpirationTime},
  });
}

TEST(KCloudAPIMimeTypeTest, Accessors) {
  ExpectTextFields<KCloudAPIMimeType>({
      {"extension", &KCloudAPIMimeType::SetFileExtension, &KCloudAPIMimeType::GetFileExtension},
      {"id", &KCloudAPIMimeType::SetMimeTypeId, &KCloudAPIMimeType::GetMimeTypeId},
      {"value", &KCloudAPIMimeType::SetMimeTypeValue, &KCloudAPIMimeType::GetMimeTypeValue},
  });
  KCloudAPIMimeType type;
  EXPECT_FALSE(type.GetSupportedType());
  type.SetSupportedType(true);
  KCloudAPIMimeType copy(type);
  KCloudAPIMimeType assigned;
  assigned = type;
  type.SetSupportedType(false);
  EXPECT_TRUE(copy.GetSupportedType());
  EXPECT_TRUE(assigned.GetSupportedType());
  EXPECT_FALSE(type.GetSupportedType());
}

TEST(KCloudAPIJobPartTest, MimeAccessorsActOnThePartsType) {
  ExpectTextFields<KCloudAPIJobPart>({
      {"extension", &KCloudAPIJobPart::SetMimeFileExtension, &KCloudAPIJobPart::GetFileExtension},
      {"id", &KCloudAPIJobPart::SetMimeTypeId, &KCloudAPIJobPart::GetMimeTypeId},
      {"value", &KCloudAPIJobPart::SetMimeTypeValue, &KCloudAPIJobPart::GetMimeTypeValue},
  });
  KCloudAPIJobPart part;
  part.SetMimeSupportedType(true);
  KCloudAPIJobPart copy(part);
  part.SetMimeSupportedType(false);
  EXPECT_TRUE(copy.GetSupportedType());
  EXPECT_FALSE(part.GetSupportedType());
}

TEST(KCloudAPIJobPartTest, OwnSettersLeaveTheTypeAlone) {
  KCloudAPIJobPart part;
  CKString extension(u"zip"), id(u"application/zip"), value(u"ZIP archive");
  part.SetMimeFileExtension(extension);
  part.SetMimeTypeId(id);
  part.SetMimeTypeValue(value);
  part.SetMimeSupportedType(true);

  // The part's own members have setters only; none of them reaches the type.
  CKString fileName(u"Job7.PRN.pdf"), blob(u"blob-1"), partId(u"part-1"), number(u"1"),
      size(u"16384");
  part.SetFileName(fileName);
  part.SetConversionBlobId(blob);
  part.SetJobPartId(partId);
  part.SetJobPartNumber(number);
  part.SetOriginalFileSize(size);
  part.SetIsAdvertisement(true);
  KCloudAPIJobPart copy(part);
  for (KCloudAPIJobPart* p : {&part, &copy}) {
    EXPECT_EQ(p->GetFileExtension().str(), u"zip");
    EXPECT_EQ(p->GetMimeTypeId().str(), u"application/zip");
    EXPECT_EQ(p->GetMimeTypeValue().str(), u"ZIP archive");
    EXPECT_TRUE(p->GetSupportedType());
  }
}

TEST(KCloudPrintAPITest, PersistedDataName) {
  const char16_t* name = KCloudPrintAPI::GetPersistedDataName();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"CloudUserTokenData");
  EXPECT_EQ(KCloudPrintAPI::GetPersistedDataName(), name);  // one text for every caller
}

TEST(KCloudPrintAPITest, CopiesCarryTheLastResponse) {
  KCloudPrintAPI api(CKString(u"Office"), 1);
  KCloudAPIResponse& response = api.GetKCloudAPIResponse();
  CKString title(u"Cloud Print"), message(u"Quota exceeded");
  response.SetAlertTitle(title);
  response.SetAlertMessage(message);
  response.status = u"403";
  UIParamGroup group;
  group.name = u"Layout";
  group.params.resize(2);
  response.uiParamGroups = {group};

  KCloudPrintAPI copy(api);
  KCloudPrintAPI assigned(CKString(u"Other"), 2);
  assigned = api;
  response.InvalidateAlertMessage();
  response.uiParamGroups.clear();
  for (KCloudPrintAPI* p : {&copy, &assigned}) {
    KCloudAPIResponse& carried = p->GetKCloudAPIResponse();
    EXPECT_NE(&carried, &response);
    EXPECT_TRUE(carried.HaveAlertMessage());
    EXPECT_EQ(carried.GetAlertMessage().str(), u"Quota exceeded");
    EXPECT_EQ(carried.status.str(), u"403");
    ASSERT_EQ(carried.uiParamGroups.size(), 1u);
    EXPECT_EQ(carried.uiParamGroups[0].params.size(), 2u);
    EXPECT_EQ(p->GetHttpStatus(), api.GetHttpStatus());
  }
}

}  // namespace
}  // namespace kvspl::test
