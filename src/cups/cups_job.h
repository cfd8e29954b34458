// CupsJob: one job as cupsd hands it to the backend, and the ticket it becomes.
//
// cupsd runs `kvspl JOB USER TITLE COPIES OPTIONS [FILE]` with the queue in PRINTER and the
// device URI in DEVICE_URI (else argv[0], when it holds a URI). The job's data is FILE, else
// standard input; COPIES counts only with a FILE (on standard input the filters made the
// copies already).

#ifndef KVSPL_CUPS_CUPS_JOB_H_
#define KVSPL_CUPS_CUPS_JOB_H_

#include <optional>
#include <string>

#include "cups/device_uri.h"
#include "kspooler/job_ticket_writer.h"

struct CupsJob {
  std::string jobId;
  std::string title;
  int copies = 1;
  std::optional<std::string> dataFile;  // none: standard input
  std::string deviceUri;
  std::string queue;
};

// Whether argc/argv is the call for a job (argv[0] the backend's name, 5 or 6 arguments).
bool IsJobCall(int argc);

// The job of this call and its environment.
CupsJob ReadCupsJob(int argc, char** argv);

// Whether `queue` can name the queue's directories: not empty, no '/', not "." or "..".
bool IsUsableQueueName(const std::string& queue);

// The ticket's fields for `job` on `device`; the trailer is read separately (trailer_file.h).
JobTicketFields TicketFieldsFor(const CupsJob& job, const QueueDevice& device);

#endif  // KVSPL_CUPS_CUPS_JOB_H_
