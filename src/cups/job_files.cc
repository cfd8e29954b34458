/*
 * Names, writes and removes the ticket and print file of one job. ForJob and RemoveEarlierAttempts
 * build on the same name lead, which is how a later run finds what an earlier one left.
 */
#include "cups/job_files.h"

#include <cstdio>
#include <random>

#include "base/secure_wipe.h"
#include "cups/backend_report.h"
#include "kspooler/spool_directory.h"
#include "platform/simple_file.h"
#include "platform/writable_file.h"

namespace {

// The closing '-' keeps job ids apart: "CUPS12-" does not match job 123's "CUPS123-0000abcd".
std::string JobFileLead(const std::string& job_id) { return "CUPS" + job_id + "-"; }

}  // namespace

std::optional<JobFiles> JobFiles::ForJob(const std::string& spool_dir, const std::string& job_id) {
  std::random_device random;
  char suffix[16];
  // Padded to eight digits, so 0xabc gives "00000abc".
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  const CKString ticketName =
      TicketNameFor(CKString::FromFileName(JobFileLead(job_id) + suffix).view());
  const auto ticketPath =
      SpoolDirectory(CKString::FromFileName(spool_dir)).PathOf(ticketName.view());
  if (!ticketPath) return std::nullopt;
  return JobFiles{ticketName.ToFileName(), ticketPath->text().ToFileName(),
                  PrintFileOf(*ticketPath).text().ToFileName()};
}

void JobFiles::Remove() const { DeleteJobFiles(SpoolPath(CKString::FromFileName(ticket).view())); }

bool JobFiles::TicketExists() const {
  return SimpleFile::DoesFileExist(CKString::FromFileName(ticket));
}

bool WriteTicket(const JobFiles& files, JobTicketFields& fields) {
  std::string bytes = EncodeJobTicket(fields);
  const auto ticket = WritableFile::Create(CKString::FromFileName(files.ticket));
  const bool written = ticket && ticket->Append(bytes.data(), bytes.size()) && ticket->Close();
  // Wiped before the result is looked at, so a failed write leaves no copy here either. The
  // trailer in the caller's fields is gone afterwards: they cannot serve for a second ticket.
  kvspl::SecureWipe(bytes.data(), bytes.size());
  kvspl::SecureWipe(fields.TrailerData.data(), fields.TrailerData.size());
  if (!written) SimpleFile::DeleteFile(CKString::FromFileName(files.ticket));
  return written;
}

// Matches on the job id with any suffix, so it has to run before this run's own ticket is written,
// or it would delete that too.
void RemoveEarlierAttempts(const std::string& spool_dir, const std::string& job_id) {
  const std::string lead = JobFileLead(job_id);
  const SpoolDirectory directory(CKString::FromFileName(spool_dir));
  for (const CKString& entry : directory.ListNames()) {
    const std::string name = entry.ToFileName();
    if (!name.starts_with(lead) || !IsSpoolFileName(entry.view())) continue;
    const auto path = directory.PathOf(entry.view());
    if (path && SimpleFile::DeleteFile(path->text())) {
      Say("INFO: Removed " + name + ", left by an earlier attempt of this job");
    }
  }
}
