#include "kspooler/job_worker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/ckstring.h"
#include "kspooler/job_log.h"
#include "kspooler/job_thread_args.h"
#include "kspooler/job_ticket.h"
#include "kspooler/print_class.h"
#include "kspooler/print_status.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "kspooler/spool_directory.h"
#include "kspooler/spool_journal.h"
#include "kspooler/spool_path.h"
#include "kspooler/writer_wait.h"
#include "kvutil/text_resource_loader.h"
#include "platform/deadline.h"
#include "platform/message_box.h"
#include "platform/printer.h"
#include "platform/simple_file.h"
#include "platform/spool_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kTicketReleasePoll = milliseconds(10);
// How long an incomplete ticket must stay unchanged before it counts as broken, as long as the
// follower waits at the end of a print file its writer has let go (print_class.cc).
constexpr auto kTicketSettle = milliseconds(1000);
constexpr auto kPrintFileExistsPoll = milliseconds(10);
constexpr auto kPrintFileDataPoll = milliseconds(5);
constexpr auto kPausedJobPoll = milliseconds(500);
// The print file's in-use test is costlier than its size, so it runs on every 11th poll only.
constexpr int kDataPollsPerInUseTest = 11;
// A print file holding more than this many bytes has data worth starting a delivery for.
constexpr int64_t kMinimumPrintFileSize = 1;

bool IsPaused(const PrintJob& job) {
  const JobInfo1* info = job.GetJobInfoPtr();
  return info != nullptr && (info->Status & kJobStatusPaused) != 0;
}

// Consumes the print file to its end without sending it, so that the driver has finished
// writing before the job's files are deleted or left.
void ConsumePrintFile(const JobTicket* ticket, const SpoolPath& printFilePath,
                      DeviceLock* deviceLock) {
  CPrintClass consumer;
  consumer.PrintJob(ticket, printFilePath.c_str(), deviceLock);
}

void EndJob(JobLogEntry& log, JobEnding ending, std::string cause) {
  log.ending = ending;
  log.cause = std::move(cause);
}

// The ticket's file name without its directory, as the log names the job.
std::string TicketFileName(const SpoolPath& ticketPath) {
  return std::filesystem::path(ticketPath.text().ToUtf8()).filename().string();
}

std::string BoundCause(const char* what, int32_t seconds) {
  return std::string(what) + " after " + std::to_string(seconds) + " s";
}

// What is left to do once the job's ending is known, in this order: the journal's record of the
// ending, the log line, the deletion of the files. A job killed between two of them has its
// ending on the disk already, so no later agent sends it again.
struct JobClose {
  std::optional<JournalKey> key;  // the job in the journal, once its ticket is let go
  bool deleteFiles = false;
};

// The job's records in the directory's journal, where the service keeps one and the job has a key
// in it.
struct JobJournal {
  SpoolJournal* journal;
  const std::optional<JournalKey>& key;

  void RecordStarted() const {
    if (journal != nullptr && key) journal->RecordStarted(*key);
  }
  void RecordDataDelivered(uint64_t bytes, bool awaitingPrinter) const {
    if (journal != nullptr && key) journal->RecordDataDelivered(*key, bytes, awaitingPrinter);
  }
};

// The steps of a job. Each one that can end the job returns false once it has, with the ending
// in `log`, and true when the job goes on.

// The driver still writes the ticket while it holds it.
bool WaitForTicketRelease(const CKString& ticketFile, JobLogEntry& log) {
  const int32_t seconds = SettingsKey().Long(kTicketReleaseTimeoutSeconds);
  if (WaitForWriterRelease(ticketFile, Deadline::Bound(std::chrono::seconds(seconds)),
                           {.poll = kTicketReleasePoll})) {
    return true;
  }
  EndJob(log, JobEnding::kBoundReached, BoundCause("ticket still held by its writer", seconds));
  return false;
}

// A negative delay would be weeks as an unsigned count; it means no delay.
void DelayTheFirstLook() {
  const int32_t delay = SettingsKey().Long(kDelayCheckingVelloJobStatus);
  if (delay > 0) std::this_thread::sleep_for(milliseconds(delay));
}

// The print file exists and holds data, or its writer has let go of it (a file of 0 or 1 byte
// that is already complete). A link, FIFO, directory or device under the name is no print file
// a driver writes: the waits end at once, and the transport refuses it.
bool WaitForPrintData(const SpoolPath& printFilePath, JobLogEntry& log) {
  const CKString& printFile = printFilePath.text();
  const int32_t seconds = SettingsKey().Long(kPrintFileTimeoutSeconds);
  const Deadline bound = Deadline::Bound(std::chrono::seconds(seconds));
  while (SpoolFile::Examine(printFile) == SpoolFile::Kind::kMissing) {
    if (bound.Passed()) {
      EndJob(log, JobEnding::kBoundReached, BoundCause("print file did not appear", seconds));
      return false;
    }
    std::this_thread::sleep_for(kPrintFileExistsPoll);
  }
  const auto holdsData = [&printFile] {
    return SpoolFile::Examine(printFile) == SpoolFile::Kind::kOther ||
           SimpleFile::GetFileSize(printFile) > kMinimumPrintFileSize;
  };
  if (WaitForWriterRelease(printFile, bound,
                           {.poll = kPrintFileDataPoll,
                            .enough = holdsData,
                            .pollsPerInUseTest = kDataPollsPerInUseTest})) {
    return true;
  }
  EndJob(log, JobEnding::kBoundReached,
         BoundCause("print file held by its writer without data", seconds));
  return false;
}

// A user's pause is intended, so this wait has no bound. True once the job is let go; false
// when its ticket was deleted meanwhile, which withdraws the job.
bool WaitWhilePaused(const PrinterHandle* printerHandle, uint32_t jobId,
                     const CKString& ticketFile) {
  for (;;) {
    std::this_thread::sleep_for(kPausedJobPoll);
    if (!IsPaused(PrintJob(printerHandle, jobId, 1))) return true;
    if (!SimpleFile::DoesFileExist(ticketFile)) return false;
  }
}

// The message box holds no lock, so an open box never delays another job's delivery. The
// Destination holds the message text here, which is no destination to log.
void ShowMessageInstead(const JobTicket& ticket, const SpoolPath& printFilePath,
                        DeviceLock* deviceLock, const JobJournal& journal, JobLogEntry& log) {
  log.destination.clear();
  const uint32_t style =
      TextResourceLoader::IsRightToLeftLanguage() ? kMessageBoxRtlReading : kMessageBoxOk;
  journal.RecordStarted();
  ShowMessageBox(TicketDestination(ticket), TicketPrinterName(ticket), style);
  ConsumePrintFile(&ticket, printFilePath, deviceLock);
  EndJob(log, JobEnding::kMessageShown, "message shown instead of printing");
}

std::string NoTransportCause(const JobTicket& ticket, int readResult) {
  return readResult != CJobTicketFile::kReadOk
             ? "ticket unreadable (" + CJobTicketFile::ReadResultText(readResult) + ")"
             : "no transport for port type " + std::to_string(ticket.PortType);
}

// Whatever the transport's outcome, the files go as a delivered job's do; the outcome goes to
// the job log, which tells a failure from a delivery even where the status does not.
void Deliver(CPrintClass& transport, const JobTicket& ticket, const SpoolPath& printFilePath,
             DeviceLock* deviceLock, const JobJournal& journal, JobLogEntry& log) {
  int32_t status = kStatusFail;
  {
    // The delivery begins when the job holds the device lock, and only then does the journal
    // say so: a job that waited for the lock when the agent died was never begun. The
    // transport's own wait for the lock is then passed at once.
    const DeviceLockHold hold(deviceLock);
    journal.RecordStarted();
    // Once the device has every byte, the job is never sent again, even if the agent ends
    // before the transport does.
    transport.SetDataDeliveredNotice([&journal, &transport] {
      journal.RecordDataDelivered(transport.Outcome().bytesSent,
                                  transport.Outcome().awaitingPrinter);
    });
    // The print class takes the path as a zero-terminated text; it bounds it again as it
    // opens the file.
    status = transport.PrintJob(&ticket, printFilePath.c_str(), deviceLock);
  }
  // What the printer tells after the job may take a while: no other job waits for it.
  transport.AfterDelivery(status == kStatusOk && transport.Outcome().cause.empty());
  const DeliveryOutcome& outcome = transport.Outcome();
  log.bytes = outcome.bytesSent;
  log.pages = outcome.pages;
  log.confirmed = outcome.confirmed;
  log.printerState = outcome.printerState;
  if (status == kStatusOk && outcome.cause.empty()) {
    EndJob(log, JobEnding::kDelivered, {});
  } else {
    EndJob(log, JobEnding::kFailed,
           outcome.cause.empty() ? "transport reported a failure" : outcome.cause);
  }
}

// One job from its ticket to one of its endings (job_log.h), which it records in `log`: the
// four of a job that ran its course (delivered or failed, no transport, message shown,
// withdrawn), and a wait that reached its bound, where nothing is sent and both files stay for
// the cleanup at shutdown. What follows the ending it leaves in `close`.
void RunJob(const JobThreadArgs& args, JobLogEntry& log, JobClose& close) {
  const CKString& ticketFile = args.ticketPath.text();
  const bool released = WaitForTicketRelease(ticketFile, log);
  // The key is taken once the writer has let go of the ticket (or the wait for that gave up):
  // the file no longer changes.
  if (args.journal != nullptr) close.key = args.journal->KeyOfTicket(ticketFile);
  if (!released) return;

  // A ticket that cannot be read leaves a record that names no transport; the job then goes
  // on to the no-transport ending, after the print file's waits. One that reads incomplete is
  // read again while its size still changes: its writer may be one the in-use test cannot see.
  CJobTicketFile ticketRecord;
  const int readResult = ReadSettledTicket(ticketRecord, ticketFile, kTicketSettle,
                                           [] { std::this_thread::sleep_for(kTicketReleasePoll); });
  const JobTicket* ticket = ticketRecord.GetJobTicket();
  if (ticket == nullptr) {
    return EndJob(log, JobEnding::kNoTransport, "ticket unreadable (no record)");
  }
  DescribeTicket(*ticket, log);
  const JobJournal journal{args.journal, close.key};

  DelayTheFirstLook();

  const SpoolPath printFilePath = PrintFileOf(args.ticketPath);

  // Only a job paused at this first look is held back; one paused later is not.
  const Printer printer(TicketPrinterName(*ticket), false);
  const PrinterHandle* printerHandle = printer.GetPrinterHandle(false);
  const bool paused = IsPaused(PrintJob(printerHandle, ticket->JobId, 1));

  // Messages of this job, and of its transport, speak the printer's language.
  TextResourceLoader::Initialize(printerHandle, false);

  if (!WaitForPrintData(printFilePath, log)) return;

  // Nothing is sent and nothing deleted for a withdrawn job; its print file is consumed.
  if (paused && !WaitWhilePaused(printerHandle, ticket->JobId, ticketFile)) {
    ConsumePrintFile(ticket, printFilePath, args.deviceLock);
    return EndJob(log, JobEnding::kWithdrawn, "ticket deleted while the job was paused");
  }

  if (SettingsKey().Boolean(kShowMessageForVelloInsteadOfPrinting)) {
    ShowMessageInstead(*ticket, printFilePath, args.deviceLock, journal, log);
    close.deleteFiles = true;
    return;
  }

  {
    const std::unique_ptr<CPrintClass, void (*)(CPrintClass*)> transport(
        CreatePrintClass(ticket->PortType), &DeletePrintClass);
    if (!transport) {
      return EndJob(log, JobEnding::kNoTransport, NoTransportCause(*ticket, readResult));
    }
    Deliver(*transport, *ticket, printFilePath, args.deviceLock, journal, log);
  }
  close.deleteFiles = !SettingsKey().Boolean(kDoNotDeleteTavoSpoolFiles);
}

}  // namespace

unsigned JobThreadProc(void* argument) {
  const auto start = Clock::now();
  const auto* args = static_cast<const JobThreadArgs*>(argument);
  if (args == nullptr) return 0;
  try {
    JobLogEntry log;
    JobClose close;
    try {
      log.ticketName = TicketFileName(args->ticketPath);
      log.restarted = args->restarted;
      RunJob(*args, log, close);
    } catch (const std::exception& exception) {
      // An exception escaping a job thread would end the process and every other job with it.
      // Files the job had not yet deleted stay for the cleanup at shutdown.
      EndJob(log, JobEnding::kFailed,
             std::string("exception on the job thread: ") + exception.what());
    } catch (...) {
      EndJob(log, JobEnding::kFailed, "exception on the job thread");
    }
    log.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (args->journal != nullptr && close.key) {
      args->journal->RecordEnded(*close.key, log.ending, log.bytes);
    }
    WriteJobLog(log);
    if (close.deleteFiles) DeleteJobFiles(args->ticketPath);
  } catch (...) {
    // Not even the log line could be made (out of memory); the job is over all the same.
  }
  return 0;
}
