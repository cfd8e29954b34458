// KalveraCloudPrint: delivers a job to the cloud print service (port type 6) through
// KCloudPrintAPI, and tells the user the outcome in a message box.
//
// PrintJob, holding the device-access lock for the whole call, message boxes included, goes
// through these steps in turn:
//   - reads the printer's device-settings feature 1049 and makes the API object for the printer;
//   - restores the user's sign-in from the ticket's sealed trailer (code "0003" when it cannot);
//   - waits until the driver has let go of the print file, at most
//     "CloudPrintFileReleaseTimeoutSeconds" (code "0004" when it has not by then): a file still
//     being written would be packed or uploaded cut short and sent as if it were whole;
//   - when the service takes "zip", packs the print file into <print file>.zip, one entry named
//     after the document (CloudEntryName);
//   - creates the cloud job (code "0001"), with the archive's path, or the entry name when the
//     file goes unpacked; an archive made for a job that was not created stays on disk;
//   - uploads the archive or the print file itself (code "0002"); the archive is deleted right
//     after the upload, whatever its outcome;
//   - shows the confirmation (job name, submission time) and returns kStatusOk once the user has
//     dismissed it.
// Every other outcome returns kStatusFail after its message. An exception while packing is shown
// through KalveraException::DisplayExceptionMessage and the job goes on unpacked; one anywhere
// else is shown the same way and ends the job with the code message of text 2565.
//
// The print file and the ticket are left for the job worker. The outcome names the failed step's
// code and the service's HTTP status for the job log; its byte count is the size of the file
// uploaded. The user token never leaves the API object: no message, file, outcome or output of
// this transport carries it.

#ifndef KVSPL_KSPOOLER_KALVERACLOUDPRINT_H_
#define KVSPL_KSPOOLER_KALVERACLOUDPRINT_H_

#include <cstdint>

#include "base/ckstring.h"
#include "kspooler/print_class.h"

class KCloudPrintAPI;
class Deadline;

class KalveraCloudPrint : public CPrintClass {
 public:
  int32_t PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                   DeviceLock* deviceLock) override;

  // The failure message of a cloud step. With `api`, a refused sign-in (HTTP 401 on its last
  // exchange) or an alert of its last response is shown, in that order; otherwise, and always
  // without `api`, the message that names `code`. Uses no state of the object.
  void ShowCloudAlert(KCloudPrintAPI* api, const CKString& code) const;

 private:
  // The steps of PrintJob, in the order of the file comment. Each step that can fail notes its
  // cause, shows its message and returns false.
  bool Deliver(const JobTicket& ticket, const CKString& printFile, const CKString& printerName);
  bool RestoreSignIn(KCloudPrintAPI& api, const JobTicket& ticket);
  bool WaitForRelease(const CKString& printFile, const Deadline& bound);
  // `name`: the archive's path, or the entry name when the file goes unpacked.
  bool CreateCloudJob(KCloudPrintAPI& api, const CKString& name, const CKString& documentName);
  // Uploads `upload`, then deletes the archive at `archivePath` (when not blank) whatever the
  // upload gave.
  bool Upload(KCloudPrintAPI& api, const CKString& upload, const CKString& archivePath,
              const Deadline& releaseBound);
};

namespace kvspl {

// The name the print file gets inside the archive, and the file name the service learns when the
// file goes unpacked: `documentName` cut before its last "." (unless that "." is its first
// character), then ".ps". "report.pdf" gives "report.ps", ".profile" gives ".profile.ps".
CKString CloudEntryName(const CKString& documentName);

}  // namespace kvspl

#endif  // KVSPL_KSPOOLER_KALVERACLOUDPRINT_H_
