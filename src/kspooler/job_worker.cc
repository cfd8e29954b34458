#include "kspooler/job_worker.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "kspooler/job_thread_args.h"
#include "kspooler/job_ticket.h"
#include "kspooler/print_class.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "platform/ckstring.h"
#include "platform/message_box.h"
#include "platform/operating_system.h"
#include "platform/printer.h"
#include "platform/simple_file.h"
#include "platform/spool_file.h"
#include "platform/text_resource_loader.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kTicketReleasePoll = milliseconds(10);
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
// letter case) and ".PRN", in a buffer of the ticket path's own bound.
void MakePrintFilePath(const char16_t* ticketPath, char16_t (&printFilePath)[kMaxPathUnits]) {
  const size_t length = BoundedLength(ticketPath, kMaxPathUnits);
  const size_t stem = length >= 4 ? length - 4 : 0;
  const size_t copied = CopyBounded(printFilePath, kMaxPathUnits, {ticketPath, stem});
  CopyBounded(printFilePath + copied, kMaxPathUnits - copied, u".PRN");
}

// Consumes the print file to its end without sending it, so that the driver has finished
// writing before the job's files are deleted or left.
void ConsumePrintFile(const JobTicket* ticket, const char16_t* printFilePath,
                      DeviceLock* deviceLock) {
  CPrintClass consumer;
  consumer.PrintJob(ticket, printFilePath, deviceLock);
}

void DeleteSpoolFiles(const CKString& printFile, const CKString& ticketFile) {
  SimpleFile::DeleteFile(printFile);
  SimpleFile::DeleteFile(ticketFile);
}

// One job from its ticket to one of four endings: delivered, no transport, message shown,
// withdrawn. A wait that reaches its bound ends the job as "no transport": nothing is sent and
// both files stay for the cleanup at shutdown.
void RunJob(const JobThreadArgs& args) {
  const OperatingSystem operatingSystem;
  const CKString ticketFile(
      std::u16string_view(args.ticketPath, BoundedLength(args.ticketPath, kMaxPathUnits)));

  // 1. The driver still writes the ticket while it holds it.
  {
    const WaitBound bound(SettingsKey().Long(kTicketReleaseTimeoutSeconds));
    while (operatingSystem.IsFileInUse(ticketFile)) {
      if (bound.Reached()) return;
      std::this_thread::sleep_for(kTicketReleasePoll);
    }
  }

  // 2. A ticket that cannot be read leaves a record that names no transport; the job then goes
  // on to the no-transport ending, after the print file's waits.
  CJobTicketFile ticketRecord;
  ticketRecord.Read(ticketFile);
  const JobTicket* ticket = ticketRecord.GetJobTicket();
  if (ticket == nullptr) return;

  // 3. A negative delay would be weeks as an unsigned count; it means no delay.
  const SettingsKey settings;
  const int32_t delay = settings.Long(kDelayCheckingVelloJobStatus);
  if (delay > 0) std::this_thread::sleep_for(milliseconds(delay));

  // 4.
  char16_t printFilePath[kMaxPathUnits] = {};
  MakePrintFilePath(args.ticketPath, printFilePath);
  const CKString printFile(printFilePath);

  // 5. Only a job paused at this first look is held back; one paused later is not.
  const Printer printer(TicketPrinterName(*ticket), false);
  const PrinterHandle* printerHandle = printer.GetPrinterHandle(false);
  const PrintJob spoolerJob(printerHandle, ticket->JobId, 1);
  const bool paused = IsPaused(spoolerJob);

  // 6.
  TextResourceLoader::Initialize(printerHandle, false);

  // 7 and 8: the print file exists and holds data, or its writer has let go of it (a file of 0
  // or 1 byte that is already complete). A link, FIFO, directory or device under the name is no
  // print file a driver writes: the waits end at once, and the transport refuses it.
  {
    const WaitBound bound(SettingsKey().Long(kPrintFileTimeoutSeconds));
    while (SpoolFile::Examine(printFile) == SpoolFile::Kind::kMissing) {
      if (bound.Reached()) return;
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
      if (bound.Reached()) return;
      std::this_thread::sleep_for(kPrintFileDataPoll);
    }
  }

  // 9. A user's pause is intended, so this wait has no bound. A ticket deleted meanwhile
  // withdraws the job: the print file is consumed, nothing is sent, nothing deleted.
  if (paused) {
    for (;;) {
      std::this_thread::sleep_for(kPausedJobPoll);
      if (!IsPaused(PrintJob(printerHandle, ticket->JobId, 1))) break;
      if (!SimpleFile::DoesFileExist(ticketFile)) {
        ConsumePrintFile(ticket, printFilePath, args.deviceLock);
        return;
      }
    }
  }

  // 10. The message box holds no lock, so an open box never delays another job's delivery.
  if (SettingsKey().Boolean(kShowMessageForVelloInsteadOfPrinting)) {
    const uint32_t style =
        TextResourceLoader::IsRightToLeftLanguage() ? kMessageBoxRtlReading : kMessageBoxOk;
    ShowMessageBox(TicketDestination(*ticket), TicketPrinterName(*ticket), style);
    ConsumePrintFile(ticket, printFilePath, args.deviceLock);
    DeleteSpoolFiles(printFile, ticketFile);
    return;
  }

  // 11. The transport's status is not examined: a failed delivery is reported by the transport
  // where at all, and its files go as a delivered job's do.
  {
    const std::unique_ptr<CPrintClass, void (*)(CPrintClass*)> transport(
        CreatePrintClass(ticket->PortType), &DeletePrintClass);
    if (!transport) return;
    transport->PrintJob(ticket, printFilePath, args.deviceLock);
  }
  if (!SettingsKey().Boolean(kDoNotDeleteTavoSpoolFiles)) DeleteSpoolFiles(printFile, ticketFile);
}

}  // namespace

unsigned JobThreadProc(void* argument) {
  const auto* args = static_cast<const JobThreadArgs*>(argument);
  if (args == nullptr) return 0;
  try {
    RunJob(*args);
  } catch (...) {
    // An exception escaping a job thread would end the process and every other job with it.
    // The job ends as one without a transport: its files stay for the cleanup at shutdown.
  }
  return 0;
}
