// kvspl-cups-backend, installed as CUPS's backend "kvspl": plays the printer driver's part for
// the spool agent, so that every Linux program that prints through CUPS reaches it.
//
//   kvspl                                   lists the devices it can name (CUPS's lpinfo -v)
//   kvspl JOB USER TITLE COPIES OPTIONS [FILE]
//                                           delivers one CUPS job through the agent
//
// For a job it makes sure an agent watches the queue's own spool directory, writes the ticket and
// then the print file there as a driver does (the print file held open while CUPS's data streams
// into it, so a network printer already receives while the job still arrives), waits for the
// agent's log line for the ticket and reports the ending to CUPS. A cancelled job (SIGTERM) has
// its files removed, which stops a delivery that has not started yet.
//
// Run as root (cupsd does so when only root may run it), it reads what only root may read and
// then becomes CUPS's unprivileged user for everything else, the agent included (agent_user.h).
//
// Exit statuses, as CUPS's own backends use them: what no retry can mend (a bad device URI, a
// trailer file that cannot be read, a refused directory, a file the agent's user cannot use, a
// wrong call, an agent whose log lines are of a form this backend cannot read) stops the queue
// (CUPS_BACKEND_STOP), with an ERROR: line naming the cause, which
// cupsd shows as the queue's printer-state-message; the agent's ending decides the rest
// (job_outcome.h). A job that was not delivered sets the queue's printer-alert-description to
// why; a delivered one clears it, so the alert always tells about the latest job.
//
// Environment (cupsd passes only what its SetEnv / PassEnv directives name):
//   KVSPL_CUPS_STATE_DIR  where the queues' directories live (default /var/spool/kvspl): the spool
//                         directory QUEUE/, the agent's log QUEUE.log and its object directory
//                         QUEUE.objects/
//   KVSPL_AGENT           the agent program (default: the installed kvsplTU)
//   KVSPL_USB_DEVICE_DIR, KVSPL_SYSFS_DIR  where the device list looks (usb_printers.h)
// and everything the agent reads (KVSPL_REGISTRY, KVSPL_USB_DEVICE_DIR, ...) reaches the agent,
// which is started with KVSPL_JOB_LOG_FORM=1 besides (job_outcome.h).
//
// The steps of a job, in PrintJob's order, each in a file of its own: the call (cups_job.h), the
// device URI (device_uri.h), what needs root (trailer_file.h, job_data.h, queue_directories.h,
// agent_user.h), the queue's directories and the agent's files (agent_files.h), the printer's
// status over SNMP beside the job (printer_report.h), the agent (agent_launcher.h), the job's
// files (job_files.h), the ending (job_ending.h, job_outcome.h); what the backend tells cupsd is
// in backend_report.h.

#include <cups/backend.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/ckstring.h"
#include "base/secure_wipe.h"
#include "cups/agent_files.h"
#include "cups/agent_launcher.h"
#include "cups/agent_user.h"
#include "cups/backend_report.h"
#include "cups/cups_job.h"
#include "cups/device_list.h"
#include "cups/device_uri.h"
#include "cups/environment.h"
#include "cups/job_cancel.h"
#include "cups/job_data.h"
#include "cups/job_ending.h"
#include "cups/job_files.h"
#include "cups/printer_report.h"
#include "cups/queue_directories.h"
#include "cups/trailer_file.h"
#include "platform/writable_file.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyTimeout = 30s;

// Each step returns the job's exit status when the job ends there, and nothing when it goes on.
using Step = std::optional<int>;

// What needs root: the trailer file of a cloud URI, the job's data (cupsd's files may be root's
// alone) and the state directory; then the backend becomes the agent's user for good.
Step DoAsRoot(const CupsJob& job, const QueueDevice& device, JobTicketFields& fields,
              std::unique_ptr<JobData>& data, std::optional<AgentUser>& user) {
  std::string error;
  if (!device.trailerFile.empty() &&
      !ReadTrailerFile(device.trailerFile, &fields.TrailerData, &error)) {
    return StopQueue(error);
  }
  data = JobData::Open(job.dataFile, &error);
  if (!data) return FailJob(error);
  user = FindAgentUser(&error);
  if (!user) return StopQueue(error);
  if (RunsAsRoot() && !MakeStateDirectory(StateDirectory(), *user, &error)) {
    return StopQueue(error);
  }
  if (!BecomeAgentUser(*user, &error)) return StopQueue(error);
  return std::nullopt;
}

// As the agent's user: the queue's directories, and the files the agent will need.
Step PrepareQueue(const AgentPlace& place, const QueueDevice& device, const AgentUser& user) {
  std::string error;
  if (!EnsureQueueDirectories(StateDirectory(), place, user.name, &error)) {
    return StopQueue(error);
  }
  if (auto unusable = FindUnusableAgentFile(device, place.program, user.name)) {
    return StopQueue(*unusable);
  }
  return std::nullopt;
}

// Makes sure an agent watches the queue's spool directory; `ready`, its ready event, is held
// until the job has ended. Files an earlier attempt of the job left go first, while no agent
// could take them up.
Step WaitForAgent(const AgentPlace& place, const std::string& job_id,
                  std::unique_ptr<NamedEvent>& ready) {
  if (!AgentRuns(place)) RemoveEarlierAttempts(place.spoolDir, job_id);
  std::string error;
  AgentFailure failure = AgentFailure::kCannotStart;
  {
    ConnectingReason connecting;
    Say("INFO: Starting the spool agent");
    ready = EnsureAgent(place, kReadyTimeout, &error, &failure);
  }
  if (!ready) {
    return FailJob(error,
                   failure == AgentFailure::kNotReady ? CUPS_BACKEND_RETRY : CUPS_BACKEND_STOP);
  }
  if (JobCancelled()) return ReportCancelled();
  return std::nullopt;
}

// The print file, held open while CUPS's data streams into it: the agent already delivers while
// it grows. The data is closed when this step ends.
Step SendJobData(std::unique_ptr<JobData> data, const JobFiles& files, int copies) {
  const auto print = WritableFile::Create(CKString::FromFileName(files.print));
  if (!print) {
    files.Remove();
    return FailJob("Cannot create the print file " + files.print);
  }
  Say("INFO: Sending the job");
  uint64_t total = 0;
  std::string error;
  const bool copied = data->CopyTo(*print, copies, total, &error);
  print->Close();
  if (!copied) {
    files.Remove();
    return JobCancelled() ? ReportCancelled() : FailJob(error);
  }
  data.reset();
  Say("INFO: Sent " + std::to_string(total) + " bytes to the spool agent; waiting for the printer");
  return std::nullopt;
}

int PrintJob(const CupsJob& job) {
  std::string error;
  const std::optional<QueueDevice> device = ParseDeviceUri(job.deviceUri, &error);
  if (!device) return StopQueue("Bad device URI \"" + job.deviceUri + "\": " + error);
  if (!IsUsableQueueName(job.queue)) return StopQueue("CUPS names no usable queue (PRINTER)");
  JobTicketFields fields = TicketFieldsFor(job, *device);

  std::unique_ptr<JobData> data;
  std::optional<AgentUser> user;
  if (const Step ended = DoAsRoot(job, *device, fields, data, user)) return *ended;

  const AgentPlace place =
      QueuePlace(StateDirectory(), job.queue, Environment("KVSPL_AGENT", KVSPL_AGENT_PROGRAM));
  if (const Step ended = PrepareQueue(place, *device, *user)) return *ended;
  // The printer's own word over SNMP, beside the agent's delivery (printer_report.h).
  PrinterReport printer(*device, job.queue, SnmpSilentFile(StateDirectory(), job.queue));
  std::unique_ptr<NamedEvent> ready;
  if (const Step ended = WaitForAgent(place, job.jobId, ready)) return *ended;

  // The ticket first, written and closed, then the print file: the agent reads a ticket once its
  // writer let go, then waits for the print file and follows it while it grows.
  const std::optional<JobFiles> files = JobFiles::ForJob(place.spoolDir, job.jobId);
  if (!files) return StopQueue("The spool directory " + place.spoolDir + " is too long for a job");
  const uint64_t log_start = LogEnd(place);
  if (!WriteTicket(*files, fields)) return FailJob("Cannot write the job ticket " + files->ticket);
  if (const Step ended = SendJobData(std::move(data), *files, job.copies)) return *ended;
  bool pagesTold = false;
  const int status = WaitForJobEnding(*files, place, log_start, pagesTold);
  printer.Finish(status == CUPS_BACKEND_OK, pagesTold);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return ListDevices();
  if (!IsJobCall(argc)) {
    std::fprintf(stderr, "ERROR: Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_STOP;
  }
  WatchForJobCancel();
  return PrintJob(ReadCupsJob(argc, argv));
}
