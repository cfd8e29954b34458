/*
 * Keeps one job's texts and submission time in memory. The texts are stored and returned
 * unchecked, while the submission date is parsed into a UtcTime when set, so the ISO 8601 text
 * itself isn't kept.
 */
#include "records/kcloud_api_job.h"

KCloudAPIJob::KCloudAPIJob() = default;
KCloudAPIJob::~KCloudAPIJob() = default;

KCloudAPIJob::KCloudAPIJob(const KCloudAPIJob& other) = default;
KCloudAPIJob& KCloudAPIJob::operator=(const KCloudAPIJob& other) = default;

// Like the other setters, takes a non-const reference, so callers pass a named CKString rather
// than a temporary.
void KCloudAPIJob::SetConfirmationPin(CKString& pin) { confirmationPin_ = pin; }
CKString KCloudAPIJob::GetConfirmationPin() { return confirmationPin_; }
void KCloudAPIJob::SetJobClient(CKString& client) { jobClient_ = client; }
CKString KCloudAPIJob::GetJobClient() { return jobClient_; }
void KCloudAPIJob::SetJobId(CKString& id) { jobId_ = id; }
CKString KCloudAPIJob::GetJobId() { return jobId_; }
void KCloudAPIJob::SetJobName(CKString& name) { jobName_ = name; }
CKString KCloudAPIJob::GetJobName() { return jobName_; }
void KCloudAPIJob::SetFileName(CKString& name) { fileName_ = name; }
CKString KCloudAPIJob::GetFileName() { return fileName_; }

void KCloudAPIJob::SetSubmissionDate(CKString& iso8601) {
  submissionDate_.SetWithIso8601String(iso8601, true);
}
UtcTime KCloudAPIJob::GetSubmissionDate() { return submissionDate_; }
// Formats on each call instead of storing the text, so a new SetSubmissionDate shows in the next
// result.
CKString KCloudAPIJob::GetFriendlySubmissionDate() {
  return submissionDate_.FormatTimeInCurrentTimeZone(kvspl::kFriendlyTimeFormat);
}
