/*
 * Names, writes and removes the ticket and print file of one CUPS job. ForJob and
 * RemoveEarlierAttempts share JobFileLead, so a later run recognises the names of an earlier one
 * without knowing its random suffix.
 */
#include "cups/job_files.h"

#include <cstdio>
#include <random>

#include "base/secure_wipe.h"
#include "cups/backend_report.h"
#include "platform/simple_file.h"
#include "platform/writable_file.h"

namespace {

// The dash closes the job number: the lead for job 12, "CUPS12-", does not match a file of job
// 123.
std::string JobFileLead(const std::string& job_id) { return "CUPS" + job_id + "-"; }

}  // namespace

JobFiles JobFiles::ForJob(const std::string& spool_dir, const std::string& job_id) {
  std::random_device random;
  char suffix[16];
  // Padding keeps the suffix at eight digits, so 0x1a2b becomes "00001a2b".
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  const std::string stem = JobFileLead(job_id) + suffix;
  return JobFiles{stem + ".TKT", spool_dir + stem + ".TKT", spool_dir + stem + ".PRN"};
}

void JobFiles::Remove() const {
  SimpleFile::DeleteFile(CKString::FromFileName(print));
  SimpleFile::DeleteFile(CKString::FromFileName(ticket));
}

bool JobFiles::TicketExists() const {
  return SimpleFile::DoesFileExist(CKString::FromFileName(ticket));
}

bool WriteTicket(const JobFiles& files, JobTicketFields& fields) {
  std::string bytes = EncodeJobTicket(fields);
  const auto ticket = WritableFile::Create(CKString::FromFileName(files.ticket));
  // Close is part of the test, so an error that shows up only on closing also fails the ticket.
  const bool written = ticket && ticket->Append(bytes.data(), bytes.size()) && ticket->Close();
  // The wipes come before the result is looked at, so they happen on failure too; `fields` cannot
  // serve for a second attempt.
  kvspl::SecureWipe(bytes.data(), bytes.size());
  kvspl::SecureWipe(fields.TrailerData.data(), fields.TrailerData.size());
  if (!written) SimpleFile::DeleteFile(CKString::FromFileName(files.ticket));
  return written;
}

void RemoveEarlierAttempts(const std::string& spool_dir, const std::string& job_id) {
  const std::string lead = JobFileLead(job_id);
  for (const CKString& entry : SimpleFile::ListFiles(CKString::FromFileName(spool_dir))) {
    const std::string name = entry.ToFileName();
    if (!name.starts_with(lead) || !(name.ends_with(".TKT") || name.ends_with(".PRN"))) continue;
    if (SimpleFile::DeleteFile(CKString::FromFileName(spool_dir + name))) {
      Say("INFO: Removed " + name + ", left by an earlier attempt of this job");
    }
  }
}
