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
#include "kspooler/spool_journal.h"
#include "kspooler/spool_path.h"
#include "kvutil/text_resource_loader.h"
#include "platform/message_box.h"
#include "platform/operating_system.h"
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
constexpr int kDataPollsPerInUseTest = 10;
// A print file holding more than this many bytes has data worth starting a delivery for.
constexpr int64_t kMinimumPrintFileSize = 1;

bool IsPaused(const PrintJob& job) {
  const JobInfo1* info = job.GetJobInfoPtr();
  return info != nullptr && (info->Status & kJobStatusPaused) != 0;
}

// The print file beside the ticket: the ticket's path without its last four units (".TKT" in any
// letter case) and ".PRN", within the ticket path's own bound.
SpoolPath PrintFilePath(const SpoolPath& ticketPath) { return ticketPath.WithSuffix(4, u".PRN"); }

// Consumes the print file to its end without sending it, so that the driver has finished
// writing before the job's files are deleted or left.
void ConsumePrintFile(const JobTicket* ticket, const SpoolPath& printFilePath,
                      DeviceLock* deviceLock) {
  CPrintClass consumer;
  consumer.PrintJob(ticket, printFilePath.c_str(), deviceLock);
}

void DeleteSpoolFiles(const SpoolPath& printFile, const SpoolPath& ticketFile) {
  SimpleFile::DeleteFile(printFile.text());
  SimpleFile::DeleteFile(ticketFile.text());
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
  SpoolPath printFile;
};

// One job from its ticket to one of its endings (job_log.h), which it records in `log`: the
// four of a job that ran its course (delivered or failed, no transport, message shown,
// withdrawn), and a wait that reached its bound, where nothing is sent and both files stay for
// the cleanup at shutdown. What follows the ending it leaves in `close`.
void RunJob(const JobThreadArgs& args, JobLogEntry& log, JobClose& close) {
  const OperatingSystem operatingSystem;
  const CKString& ticketFile = args.ticketPath.text();
  // The key is taken once the writer has let go of the ticket: the file no longer changes.
  const auto noteKey = [&] {
    if (args.journal != nullptr) close.key = args.journal->KeyOfTicket(ticketFile);
  };

  // The driver still writes the ticket while it holds it.
  {
    const int32_t seconds = SettingsKey().Long(kTicketReleaseTimeoutSeconds);
    const WaitBound bound(seconds);
    while (operatingSystem.IsFileInUse(ticketFile)) {
      if (bound.Reached()) {
        noteKey();
        return EndJob(log, JobEnding::kBoundReached,
                      BoundCause("ticket still held by its writer", seconds));
      }
      std::this_thread::sleep_for(kTicketReleasePoll);
    }
  }
  noteKey();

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
  const auto record = [&](const auto& step) {
    if (args.journal != nullptr && close.key) step(*args.journal, *close.key);
  };

  // A negative delay would be weeks as an unsigned count; it means no delay.
  const SettingsKey settings;
  const int32_t delay = settings.Long(kDelayCheckingVelloJobStatus);
  if (delay > 0) std::this_thread::sleep_for(milliseconds(delay));

  const SpoolPath printFilePath = PrintFilePath(args.ticketPath);
  const CKString& printFile = printFilePath.text();
  close.printFile = printFilePath;

  // Only a job paused at this first look is held back; one paused later is not.
  const Printer printer(TicketPrinterName(*ticket), false);
  const PrinterHandle* printerHandle = printer.GetPrinterHandle(false);
  const PrintJob spoolerJob(printerHandle, ticket->JobId, 1);
  const bool paused = IsPaused(spoolerJob);

  // Messages of this job, and of its transport, speak the printer's language.
  TextResourceLoader::Initialize(printerHandle, false);

  // The print file exists and holds data, or its writer has let go of it (a file of 0 or 1 byte
  // that is already complete). A link, FIFO, directory or device under the name is no print file
  // a driver writes: the waits end at once, and the transport refuses it.
  {
    const int32_t seconds = SettingsKey().Long(kPrintFileTimeoutSeconds);
    const WaitBound bound(seconds);
    while (SpoolFile::Examine(printFile) == SpoolFile::Kind::kMissing) {
      if (bound.Reached()) {
        return EndJob(log, JobEnding::kBoundReached,
                      BoundCause("print file did not appear", seconds));
      }
      std::this_thread::sleep_for(kPrintFileExistsPoll);
    }
    int polls = 0;
    for (;;) {
      if (SpoolFile::Examine(printFile) == SpoolFile::Kind::kOther) break;
      if (SimpleFile::GetFileSize(printFile) > kMinimumPrintFileSize) break;
      if (++polls > kDataPollsPerInUseTest) {
        polls = 0;
        if (!operatingSystem.IsFileInUse(printFile)) break;
      }
      if (bound.Reached()) {
        return EndJob(log, JobEnding::kBoundReached,
                      BoundCause("print file held by its writer without data", seconds));
      }
      std::this_thread::sleep_for(kPrintFileDataPoll);
    }
  }

  // A user's pause is intended, so this wait has no bound. A ticket deleted meanwhile
  // withdraws the job: the print file is consumed, nothing is sent, nothing deleted.
  if (paused) {
    for (;;) {
      std::this_thread::sleep_for(kPausedJobPoll);
      if (!IsPaused(PrintJob(printerHandle, ticket->JobId, 1))) break;
      if (!SimpleFile::DoesFileExist(ticketFile)) {
        ConsumePrintFile(ticket, printFilePath, args.deviceLock);
        return EndJob(log, JobEnding::kWithdrawn, "ticket deleted while the job was paused");
      }
    }
  }

  // The message box holds no lock, so an open box never delays another job's delivery. The
  // Destination holds the message text here, which is no destination to log.
  if (SettingsKey().Boolean(kShowMessageForVelloInsteadOfPrinting)) {
    log.destination.clear();
    const uint32_t style =
        TextResourceLoader::IsRightToLeftLanguage() ? kMessageBoxRtlReading : kMessageBoxOk;
    record([](SpoolJournal& journal, const JournalKey& key) { journal.RecordStarted(key); });
    ShowMessageBox(TicketDestination(*ticket), TicketPrinterName(*ticket), style);
    ConsumePrintFile(ticket, printFilePath, args.deviceLock);
    close.deleteFiles = true;
    return EndJob(log, JobEnding::kMessageShown, "message shown instead of printing");
  }

  // Whatever the transport's outcome, the files go as a delivered job's do; the outcome goes to
  // the job log, which tells a failure from a delivery even where the status does not.
  {
    const std::unique_ptr<CPrintClass, void (*)(CPrintClass*)> transport(
        CreatePrintClass(ticket->PortType), &DeletePrintClass);
    if (!transport) {
      return EndJob(log, JobEnding::kNoTransport,
                    readResult != CJobTicketFile::kReadOk
                        ? "ticket unreadable (" + CJobTicketFile::ReadResultText(readResult) + ")"
                        : "no transport for port type " + std::to_string(ticket->PortType));
    }
    int32_t status = kStatusFail;
    {
      // The delivery begins when the job holds the device lock, and only then does the journal
      // say so: a job that waited for the lock when the agent died was never begun. The
      // transport's own wait for the lock is then passed at once.
      const DeviceLockHold hold(args.deviceLock);
      record([](SpoolJournal& journal, const JournalKey& key) { journal.RecordStarted(key); });
      // Once the device has every byte, the job is never sent again, even if the agent ends
      // before the transport does.
      transport->SetDataDeliveredNotice([&record, &transport] {
        const uint64_t bytes = transport->Outcome().bytesSent;
        record([bytes](SpoolJournal& journal, const JournalKey& key) {
          journal.RecordDataDelivered(key, bytes);
        });
      });
      status = transport->PrintJob(ticket, printFilePath.c_str(), args.deviceLock);
    }
    const DeliveryOutcome& outcome = transport->Outcome();
    log.bytes = outcome.bytesSent;
    if (status == kStatusOk && outcome.cause.empty()) {
      EndJob(log, JobEnding::kDelivered, {});
    } else {
      EndJob(log, JobEnding::kFailed,
             outcome.cause.empty() ? "transport reported a failure" : outcome.cause);
    }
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
    if (close.deleteFiles) {
      DeleteSpoolFiles(close.printFile, args->ticketPath);
    }
  } catch (...) {
    // Not even the log line could be made (out of memory); the job is over all the same.
  }
  return 0;
}
