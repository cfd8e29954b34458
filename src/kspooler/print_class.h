// CPrintClass: the transport interface, and the follower that reads a print file while the
// printer driver is still writing it.
//
// The job worker asks CreatePrintClass for the transport a ticket's port type names, calls its
// PrintJob once with the ticket record, the print-file path and the device-access lock, and hands
// it back to DeletePrintClass. A transport waits for the lock (DeviceLockHold) before it touches
// its device and releases it before PrintJob returns; it opens the print file with
// OpenSpoolFile, reads it only through ReadSpoolFile and closes it with CloseSpoolFile.
//
// The follower: ReadSpoolFile returns what the file holds beyond the offset read so far. When it
// has caught up with the writer it closes the file, so the in-use test sees only the writer, and
// waits in 5 ms steps until either the size grows past the offset or the writer lets go. Then it
// reopens the file at the offset and reads once; if nothing new came, the data has ended: it
// pauses 1000 ms and returns 0. NextSpoolFileChunk is the same follower for a transport that
// sends straight from the file: it tells how many bytes are there instead of copying them.
//
// The follower trusts no name in the spool directory: only a regular file opens (a link, FIFO,
// directory or device fails as a missing file does), and a file put in the print file's place
// while the follower waits ends the data as a deleted one does. A driver that holds the file
// without writing for "PrintFileStallTimeoutSeconds" ends the data with an error: the job fails
// and the device-access lock goes to the next job. StallBoundReached tells that ending apart.
//
// CPrintClass itself is not abstract: its own PrintJob consumes a print file to its end without
// sending it anywhere and without the lock. The job worker uses it where a job is shown as a
// message or withdrawn, to wait until the driver has finished writing before the files go.
//
// While it works, a transport fills the object's DeliveryOutcome: the bytes of print data the
// device or service took, and the first reason the job did not get through whole. The job worker
// reads it after PrintJob for the job's log line; the status alone cannot tell a refused
// connection from an unknown host, nor a USB device that stopped taking data (its status stays
// kStatusOk) from one that took everything.
//
// A transport also tells, once, the moment every byte of the job is at the device or service,
// through the notice given to SetDataDeliveredNotice: the job worker records it in the journal,
// so that an agent that dies before the delivery's end (in the pause after the data, before the
// printer closes, during the cloud confirmation) does not have the job sent again. The follower
// calls DataEnded as its pause at the end of the data begins; a transport that can tell that
// the device has everything by then overrides it.
//
// One object serves one job on one thread; objects are never copied.

#ifndef KVSPL_KSPOOLER_PRINT_CLASS_H_
#define KVSPL_KSPOOLER_PRINT_CLASS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kspooler/job_ticket.h"
#include "kspooler/spool_path.h"
#include "kvutil/device_lock.h"
#include "platform/operating_system.h"
#include "platform/spool_file.h"

// What became of one delivery, in words for the job log.
struct DeliveryOutcome {
  uint64_t bytesSent = 0;  // print data the device or service took
  std::string cause;       // empty while nothing has gone wrong
  // What the printer itself told, where a transport asked it: the pages it printed for the job,
  // whether it confirmed the job as printed, and its condition at the job's end as IPP
  // printer-state-reasons keywords joined by ',' (empty when it is plainly fine or unknown).
  std::optional<uint64_t> pages;
  std::optional<bool> confirmed;
  std::string printerState;
  // Set before the data-delivered notice where the printer's word on the job is still to come
  // (pjl_confirmation.h): the journal then records the job as awaiting the printer.
  bool awaitingPrinter = false;
};

class CPrintClass {
 public:
  CPrintClass() = default;
  // Closes the print file if it is still open.
  virtual ~CPrintClass();
  CPrintClass(const CPrintClass&) = delete;
  CPrintClass& operator=(const CPrintClass&) = delete;

  // Delivers the job: kStatusOk when delivered, kStatusFail when not (print_status.h). `ticket`
  // and `printFilePath` are borrowed for the call; `deviceLock` may be null (serialises nothing).
  // The base version consumes the print file and returns kStatusOk, also when it is missing.
  virtual int32_t PrintJob(const JobTicket* ticket, const char16_t* printFilePath,
                           DeviceLock* deviceLock);

  // Opens the print file read-only and remembers its path in spoolFilePath. Returns 0 when it
  // is open, -1 when it cannot be opened. A path longer than spoolFilePath holds is refused:
  // the follower would otherwise watch a different, cut-off path and end the data early.
  int OpenSpoolFile(const char16_t* path);
  // Up to `size` bytes of the print file into `buffer`: the count (> 0), 0 when the data has
  // ended (after the writer let go; costs a 1000 ms pause), or negative on a read error or when
  // the file could not be reopened although it had grown.
  int ReadSpoolFile(void* buffer, uint32_t size);
  // The follower for a transport that sends straight from the file (platform/file_sender.h):
  // it waits for the writer and sees the end of the data exactly as ReadSpoolFile does, but
  // instead of copying the next bytes it tells how many there are, up to `size`. The results are
  // those of ReadSpoolFile; the offset stays where it is, and sending from the file moves it on.
  int NextSpoolFileChunk(uint32_t size);
  // Closes the print file if it is open; closing twice does nothing.
  void CloseSpoolFile();

  // `notice` runs at most once per PrintJob, on the job's thread, when every byte of the job is
  // at the device or service (see the file comment). None is run where the transport cannot
  // tell.
  void SetDataDeliveredNotice(std::function<void()> notice) {
    dataDeliveredNotice = std::move(notice);
  }

  // What the last PrintJob learnt; see the file comment.
  const DeliveryOutcome& Outcome() const { return outcome; }

  // Called by the job worker once PrintJob has returned and the device-access lock is released;
  // `delivered` when the job got through whole. A transport that watched its printer takes the
  // last readings here, which may wait for the printer within their bounds, and adds what it
  // learnt to the outcome (printer_status_watch.h). The base does nothing.
  virtual void AfterDelivery(bool delivered);

  // True once ReadSpoolFile gave up on a driver that held the print file without writing to it
  // for the whole stall bound.
  bool StallBoundReached() const { return stallBoundReached; }

 protected:
  // Records why the delivery failed; the first cause stays, as later ones follow from it.
  void NoteFailure(std::string cause);
  // Print data the device or service took.
  void NoteSent(uint64_t bytes) { outcome.bytesSent += bytes; }
  // The cause for a negative ReadSpoolFile.
  void NoteReadFailure();
  // Runs the data-delivered notice, the first time only.
  void NoteDataDelivered();
  // Called by the follower when the data has ended, as its pause begins; the pause lasts until
  // `pauseEnd` whatever this does (a transport may wait within it). The base does nothing.
  virtual void DataEnded(std::chrono::steady_clock::time_point pauseEnd);

  DeliveryOutcome outcome;
  // The follower behind ReadSpoolFile (`copy`: the bytes go into `buffer`) and
  // NextSpoolFileChunk (only their count is told).
  int FollowSpoolFile(void* buffer, uint32_t size, bool copy);

  // The path as last given to OpenSpoolFile, cut to its bound (spool_path.h).
  SpoolPath spoolFilePath;
  // The open print file, closed when none is open.
  SpoolFile fileDescriptor;
  // Answers the follower's in-use test.
  OperatingSystem operatingSystem;
  // How long the driver may hold the file without writing, read when the file is opened; 0 or
  // less: no limit.
  int32_t stallBoundSeconds = 0;
  bool stallBoundReached = false;
  std::function<void()> dataDeliveredNotice;
};

// The transport for `portType` (port_types.h), or null when there is none for it. Release it with
// DeletePrintClass. Both live in print_class_factory.cc, the one file that knows every transport.
CPrintClass* CreatePrintClass(uint32_t portType);
// Deletes a transport from CreatePrintClass; null does nothing.
void DeletePrintClass(CPrintClass* printClass);

#endif  // KVSPL_KSPOOLER_PRINT_CLASS_H_
