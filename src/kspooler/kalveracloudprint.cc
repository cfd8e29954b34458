#include "kspooler/kalveracloudprint.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "base/byte_buffer.h"
#include "kspooler/print_status.h"
#include "kspooler/settings_key.h"
#include "kspooler/writer_wait.h"
#include "kvutil/device_settings_manager.h"
#include "kvutil/execution_context.h"
#include "kvutil/kalvera_exception.h"
#include "kvutil/text_resource_loader.h"
#include "kvzip/zip_writer.h"
#include "platform/deadline.h"
#include "platform/message_box.h"
#include "platform/printer.h"
#include "platform/simple_file.h"
#include "platform/spool_file.h"
#include "records/kcloud_api_response.h"
#include "records/kcloud_print_api.h"

namespace {

// The codes of the failure message, one per step that can fail.
constexpr const char16_t* kCodeCreateJobFailed = u"0001";
constexpr const char16_t* kCodeSendJobFailed = u"0002";
constexpr const char16_t* kCodeTokenNotRestored = u"0003";
constexpr const char16_t* kCodePrintFileStillWritten = u"0004";

// What the exception display names as the place of the failure. The lines are fixed numbers:
// they are the values the service's log readers expect, whatever edits this file sees.
constexpr int kPackagingHandlerLine = 107;
constexpr int kOuterHandlerLine = 176;
constexpr const char16_t* kPrintJobContext = u"KalveraCloudPrint::PrintJob";

// The result of packing before anything was added: any value but 0 sends the file unpacked.
constexpr int32_t kNotAdded = 512;

// While the driver still holds the print file.
constexpr auto kPrintFileReleasePoll = std::chrono::milliseconds(50);

CKString Text(uint32_t id) { return TextResourceLoader::LoadStringW(id); }

// The job log's cause for a failed step: the code the user was shown, a word on the step, and
// what the service answered when it answered at all.
std::string StepCause(const char16_t* code, const char* step, KCloudPrintAPI* api) {
  std::string cause = "cloud code " + CKString(code).ToUtf8() + " (" + step + ")";
  if (api != nullptr) {
    const uint32_t status = api->GetHttpStatus();
    if (status != 0) cause += ", HTTP status " + std::to_string(status);
  }
  return cause;
}

uint32_t MessageStyle() {
  return kMessageBoxOk | (TextResourceLoader::IsRightToLeftLanguage() ? kMessageBoxRtlReading : 0u);
}

// Shows a caught exception; `exception` is null for anything that is not a std::exception.
void DisplayException(const std::exception* exception, int line) {
  try {
    KalveraException::DisplayExceptionMessage(
        false, false, exception, CKString::FromUtf8(__FILE__), line, CKString(kPrintJobContext),
        UtilitiesDllPerThreadStorage::GetExecutionContextStack(), nullptr, CKString(), CKString());
  } catch (...) {
    // Not even the arguments could be made (out of memory): there is nothing left to show.
  }
}

// ": WHAT" of the exception being handled when it says what it is; call only inside a catch
// block.
std::string CurrentExceptionWhat() {
  try {
    throw;
  } catch (const std::exception& exception) {
    return std::string(": ") + exception.what();
  } catch (...) {
    return {};
  }
}

// Shows the exception being handled; call only inside a catch block.
void DisplayCurrentException(int line) {
  try {
    throw;
  } catch (const std::bad_alloc& exception) {
    DisplayException(&exception, line);
  } catch (const std::exception& exception) {
    DisplayException(&exception, line);
  } catch (...) {
    DisplayException(nullptr, line);
  }
}

// Packs the print file into a new archive at `archivePath`. 0 once the archive is complete; any
// other value sends the job unpacked. The result is only given once the archive is closed: an
// archive whose directory could not be written is broken and must not go out as the document.
int32_t PackPrintFile(const CKString& archivePath, const CKString& entryName,
                      const CKString& printFile) {
  ZipArchiveHandle archive = ZipWriter::CreateArchive(archivePath);
  if (!archive) return kNotAdded;
  const int added = ZipWriter::AddFile(*archive, entryName, printFile);
  const int closed = ZipWriter::CloseArchive(std::move(archive));
  return added != 0 ? added : closed;
}

// The confirmation of a job created and sent; returns once the user has dismissed it.
void ShowConfirmation(KCloudPrintAPI& api) {
  CKString caption;
  caption.Format(Text(kvspl::kTextConfirmationCaptionFormat), Text(kvspl::kTextCloudPrintTitle));
  const CKString submissionTime = api.GetJobSubmissionTime();
  const CKString jobName = api.GetJobName();
  CKString text;
  text.Format(Text(kvspl::kTextConfirmationFormat), jobName, submissionTime);
  ShowMessageBox(text, caption, MessageStyle());
}

// The printer's cloud setting (device-settings feature 1049): which service and options the API
// object uses.
uint32_t CloudSetting(const Printer& printer) {
  DeviceSettingsManager deviceSettings(printer);
  const int32_t cloudSetting = deviceSettings.GetAttributeBytesIndexedListRef().GetIntegerValue(
      AttributeBytesFeatureId(kvspl::kCloudPrintFeature), nullptr);
  return static_cast<uint32_t>(cloudSetting);
}

// The archive a print file went into, if any.
struct Packing {
  CKString archivePath;  // blank when the service takes no archives
  bool packed = false;   // the archive is complete and goes out as the document
};

// The service says whether it takes archives; only one that does gets the file packed, beside
// the print file and named after it: X.PRN gives X.PRN.zip. A failure or an exception here only
// means the file goes unpacked.
Packing PackWhereTaken(KCloudPrintAPI& api, const CKString& printFile, const CKString& entryName) {
  Packing packing;
  if (!api.IsMimeTypeSupported(CKString(u"zip"))) return packing;
  int32_t addResult = kNotAdded;
  try {
    packing.archivePath.Format(u"%s.zip", printFile);
    addResult = PackPrintFile(packing.archivePath, entryName, printFile);
  } catch (...) {
    DisplayCurrentException(kPackagingHandlerLine);
  }
  packing.packed = addResult == 0;
  return packing;
}

}  // namespace

namespace kvspl {

CKString CloudEntryName(const CKString& documentName) {
  const int dot = documentName.ReverseFind(u'.');
  CKString entryName = dot > 0 ? documentName.Left(dot) : documentName;
  entryName += u".ps";
  return entryName;
}

}  // namespace kvspl

int32_t KalveraCloudPrint::PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                                    DeviceLock* deviceLock) {
  // Held through every exchange and every message box, and given back last, after all
  // working objects of the call: another delivery starts only once the user has seen this one's
  // outcome.
  const DeviceLockHold hold(deviceLock);
  if (ticket == nullptr || printFilePath == nullptr) {
    NoteFailure("no ticket or print file");
    return kStatusFail;
  }

  const CKString printerName = TicketPrinterName(*ticket);
  try {
    return Deliver(*ticket, CKString(printFilePath), printerName) ? kStatusOk : kStatusFail;
  } catch (...) {
    try {
      NoteFailure("exception in the cloud transport" + CurrentExceptionWhat());
    } catch (...) {
      // Out of memory even for the cause: the user is still told below.
    }
    DisplayCurrentException(kOuterHandlerLine);
    try {
      CKString code;
      code.Format(Text(kvspl::kTextUnexpectedErrorCodeFormat), printerName);
      ShowCloudAlert(nullptr, code);
    } catch (...) {
      // The exception display has told the user already.
    }
    return kStatusFail;
  }
}

bool KalveraCloudPrint::Deliver(const JobTicket& ticket, const CKString& printFile,
                                const CKString& printerName) {
  const CKString documentName = TicketDocumentName(ticket);
  const CKString entryName = kvspl::CloudEntryName(documentName);

  // The printer's device settings say which cloud service and options the API object uses.
  const Printer printer(printerName, false);
  KCloudPrintAPI api(printerName, CloudSetting(printer));
  if (!RestoreSignIn(api, ticket)) return false;

  // Only a regular file of the spool directory goes out: a link there could name a file its
  // user may not read, and a FIFO or device would never end. Such a print file fails like a
  // missing one, before anything reaches the service.
  if (!SpoolFile().Open(printFile)) {
    ShowCloudAlert(nullptr, kCodeSendJobFailed);
    return false;
  }

  const Deadline releaseBound = Deadline::Bound(
      std::chrono::seconds(SettingsKey().Long(kCloudPrintFileReleaseTimeoutSeconds)));
  if (!WaitForRelease(printFile, releaseBound)) return false;

  const Packing packing = PackWhereTaken(api, printFile, entryName);
  // An archive made for a job that was not created stays where it is.
  if (!CreateCloudJob(api, packing.packed ? packing.archivePath : entryName, documentName)) {
    return false;
  }
  if (!Upload(api, packing.packed ? packing.archivePath : printFile, packing.archivePath,
              releaseBound)) {
    return false;
  }

  // The job counts as delivered only once the user has seen where it went.
  ShowConfirmation(api);
  return true;
}

// The trailer is sealed; only the API object ever sees the token inside it.
bool KalveraCloudPrint::RestoreSignIn(KCloudPrintAPI& api, const JobTicket& ticket) {
  bool restored = false;
  {
    const ByteBuffer token = GetTrailerByteBuffer(&ticket);
    restored = api.RestoreEncryptedUserTokenData(token, false);
  }
  if (restored) return true;
  NoteFailure(StepCause(kCodeTokenNotRestored, "sign-in not restored", nullptr));
  ShowCloudAlert(&api, kCodeTokenNotRestored);
  return false;
}

// The job worker hands the job over as soon as the print file holds data, often while the
// driver still writes it. Packed or uploaded now, a cut-off document would reach the service
// as if it were whole, so the driver must have let go first. Nothing has gone to the service
// yet, so a job that waits in vain leaves no trace there. The upload's own wait for a writer
// gets what is left of the same bound.
bool KalveraCloudPrint::WaitForRelease(const CKString& printFile, const Deadline& bound) {
  if (WaitForWriterRelease(printFile, bound, {.poll = kPrintFileReleasePoll})) return true;
  NoteFailure(StepCause(kCodePrintFileStillWritten, "print file still being written", nullptr));
  ShowCloudAlert(nullptr, kCodePrintFileStillWritten);
  return false;
}

bool KalveraCloudPrint::CreateCloudJob(KCloudPrintAPI& api, const CKString& name,
                                       const CKString& documentName) {
  if (api.CreateJob(name, documentName)) return true;
  NoteFailure(StepCause(kCodeCreateJobFailed, "job not created", &api));
  ShowCloudAlert(&api, kCodeCreateJobFailed);
  return false;
}

bool KalveraCloudPrint::Upload(KCloudPrintAPI& api, const CKString& upload,
                               const CKString& archivePath, const Deadline& releaseBound) {
  const int64_t uploadSize = SimpleFile::GetFileSize(upload);
  const bool sent = api.SendJob(upload, releaseBound);

  // Whatever the upload gave, and whether or not the archive was ever made.
  if (!archivePath.IsBlank()) SimpleFile::DeleteFile(archivePath);

  if (!sent) {
    NoteFailure(StepCause(kCodeSendJobFailed, "upload failed", &api));
    ShowCloudAlert(&api, kCodeSendJobFailed);
    return false;
  }
  if (uploadSize > 0) NoteSent(static_cast<uint64_t>(uploadSize));
  // The service has the job: an agent that ends while the confirmation is open must not send
  // it again.
  NoteDataDelivered();
  return true;
}

void KalveraCloudPrint::ShowCloudAlert(KCloudPrintAPI* api, const CKString& code) const {
  const uint32_t style = MessageStyle();
  const CKString title = Text(kvspl::kTextCloudPrintTitle);
  if (api != nullptr) {
    KCloudAPIResponse response(api->GetKCloudAPIResponse());
    // A refused sign-in is told as such, whatever alert came with it.
    const bool signInRefused = api->GetHttpStatus() == 401;
    if (signInRefused || response.HaveAlertMessage()) {
      const CKString detail =
          signInRefused ? Text(kvspl::kTextLoginRefused) : response.GetAlertMessage();
      CKString text;
      text.Format(Text(kvspl::kTextAlertFormat), title, detail);
      ShowMessageBox(text, response.GetAlertTitle(), style);
      return;
    }
  }
  CKString text;
  text.Format(Text(kvspl::kTextCodeFormat), title, code);
  ShowMessageBox(text, title, style);
}
