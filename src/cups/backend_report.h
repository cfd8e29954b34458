// BackendReport: what the backend tells cupsd, as CUPS's own backends do, on standard error.
//
// cupsd reads the backend's standard error line by line: "INFO:" lines are the job's progress,
// "ERROR:" the cause of a failure (the last one becomes the queue's printer-state-message),
// "STATE: +reason" / "-reason" set and take back printer-state reasons, and "ATTR: name=value"
// sets a queue attribute. A job that was not delivered sets the queue's
// printer-alert-description to why; a delivered one clears it, so the alert always tells about
// the latest job.

#ifndef KVSPL_CUPS_BACKEND_REPORT_H_
#define KVSPL_CUPS_BACKEND_REPORT_H_

#include <cups/backend.h>

#include <string>

// Writes `line` and a line break, at once.
void Say(const std::string& line);

// The alert and the ERROR: line for a job that was not delivered; returns `status`.
int FailJob(const std::string& message, int status = CUPS_BACKEND_FAILED);

// What no retry can mend: the queue stops and waits for an administrator (CUPS_BACKEND_STOP).
int StopQueue(const std::string& message);

// A delivered job: the alert is cleared and `message` said; returns CUPS_BACKEND_OK.
int CompleteJob(const std::string& message);

// A job cupsd cancelled: said so; returns CUPS_BACKEND_OK, as CUPS expects of a cancelled job.
int ReportCancelled();

// The alert `alert` and the line "ERROR: `message`", for a job that was not delivered.
void ReportNotDelivered(const std::string& alert, const std::string& message);

// The printer-state reason "connecting-to-device" while the agent is being started, taken back
// on every way out: no reason of ours outlives the step it describes.
class ConnectingReason {
 public:
  ConnectingReason();
  ~ConnectingReason();
  ConnectingReason(const ConnectingReason&) = delete;
  ConnectingReason& operator=(const ConnectingReason&) = delete;
};

#endif  // KVSPL_CUPS_BACKEND_REPORT_H_
