#include "cups/job_ending.h"

#include <chrono>
#include <optional>
#include <thread>

#include "cups/backend_report.h"
#include "cups/job_cancel.h"
#include "cups/job_outcome.h"
#include "platform/simple_file.h"
#include "platform/spool_file.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 50ms;
// After the job's files are gone, how long the agent may take to write its line.
constexpr auto kLineAfterFilesGone = 10s;

// What the agent's log holds from `offset` on.
std::string ReadLogFrom(const std::string& path, uint64_t offset) {
  std::string text;
  SpoolFile log;
  // A log that cannot be opened or positioned reads as empty, which the polling loop takes as no
  // line yet.
  if (!log.Open(CKString::FromFileName(path)) || !log.Seek(static_cast<int64_t>(offset))) {
    return text;
  }
  char chunk[8192];
  for (int64_t n; (n = log.Read(chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

int ReportOutcome(const JobOutcome& outcome) {
  const int status = BackendStatusFor(outcome);
  // The printer's own count of the job's pages, where it gave one: what CUPS shows as printed.
  if (outcome.pages) Say("PAGE: total " + std::to_string(*outcome.pages));
  if (status == CUPS_BACKEND_OK) {
    return CompleteJob("Delivered " + std::to_string(outcome.bytes) + " bytes" +
                       (outcome.confirmed == true ? ", confirmed by the printer" : ""));
  }
  const std::string alert = outcome.ending + (outcome.cause.empty() ? "" : ": " + outcome.cause);
  if (status == CUPS_BACKEND_CANCEL) {
    ReportNotDelivered(alert, "The job was " + outcome.cause);
  } else if (status == CUPS_BACKEND_RETRY) {
    ReportNotDelivered(
        alert, "The printer cannot be reached (" + outcome.cause + "); the job will be retried");
  } else {
    ReportNotDelivered(alert, "The job was not delivered: " + outcome.ending +
                                  (outcome.cause.empty() ? "" : " (" + outcome.cause + ")"));
  }
  return status;
}

int AgentEndedFirst() {
  return FailJob("The agent ended before it delivered the job; trying again",
                 CUPS_BACKEND_RETRY_CURRENT);
}

}  // namespace

uint64_t LogEnd(const AgentPlace& place) {
  const int64_t size = SimpleFile::GetFileSize(CKString::FromFileName(place.logFile));
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

int WaitForJobEnding(const JobFiles& files, const AgentPlace& place, uint64_t log_start,
                     bool& pagesTold) {
  std::optional<std::chrono::steady_clock::time_point> gone_since;
  for (;;) {
    if (JobCancelled()) {
      files.Remove();
      return ReportCancelled();
    }
    std::string unreadable;
    const std::string log = ReadLogFrom(place.logFile, log_start);
    if (auto outcome = FindJobOutcome(log, files.ticketName, &unreadable)) {
      pagesTold = outcome->pages.has_value();
      return ReportOutcome(*outcome);
    }
    if (!unreadable.empty()) return StopQueue(unreadable);
    const bool running = AgentRuns(place);
    if (!files.TicketExists()) {
      if (!gone_since) gone_since = std::chrono::steady_clock::now();
      // The agent logs a job before it removes its files; without a line for long, it logs no
      // delivered jobs ("JobLogLevel"), or it cleared the directory on its way out.
      if (std::chrono::steady_clock::now() - *gone_since > kLineAfterFilesGone || !running) {
        if (running) return CompleteJob("The agent has taken the job (it logs no delivered jobs)");
        return AgentEndedFirst();
      }
    } else if (!running) {
      files.Remove();
      return AgentEndedFirst();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}
