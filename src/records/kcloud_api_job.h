// KCloudAPIJob: a job as the cloud print service knows it.

#ifndef KVSPL_RECORDS_KCLOUD_API_JOB_H_
#define KVSPL_RECORDS_KCLOUD_API_JOB_H_

#include "base/ckstring.h"
#include "kvutil/utc_time.h"

class KCloudAPIJob {
 public:
  KCloudAPIJob();  // empty texts, submitted at the zero time
  KCloudAPIJob(const KCloudAPIJob& other);
  ~KCloudAPIJob();
  KCloudAPIJob& operator=(const KCloudAPIJob& other);

  void SetConfirmationPin(CKString& pin);
  CKString GetConfirmationPin();
  void SetJobClient(CKString& client);
  CKString GetJobClient();
  void SetJobId(CKString& id);
  CKString GetJobId();
  void SetJobName(CKString& name);
  CKString GetJobName();
  void SetFileName(CKString& name);
  CKString GetFileName();
  // From ISO 8601 text; a text that is not one leaves the date as it was, unreported.
  void SetSubmissionDate(CKString& iso8601);
  UtcTime GetSubmissionDate();
  // "2021-3-4 8:04:09 AM", in the local time zone.
  CKString GetFriendlySubmissionDate();

 private:
  CKString confirmationPin_;
  CKString jobClient_;
  CKString jobId_;
  CKString jobName_;
  CKString fileName_;
  UtcTime submissionDate_;
};

#endif  // KVSPL_RECORDS_KCLOUD_API_JOB_H_
