#include "cups/backend_report.h"

#include <cstdio>

namespace {

// A value for an ATTR: line, quoted as CUPS reads options.
std::string QuotedAttribute(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return quoted + "\"";
}

void SetAlert(const std::string& text) {
  Say("ATTR: printer-alert-description=" + QuotedAttribute(text));
}

}  // namespace

void Say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The ERROR: line comes last, so cupsd keeps it as the queue's message.
void ReportNotDelivered(const std::string& alert, const std::string& message) {
  SetAlert(alert);
  Say("ERROR: " + message);
}

int FailJob(const std::string& message, int status) {
  ReportNotDelivered(message, message);
  return status;
}

int StopQueue(const std::string& message) { return FailJob(message, CUPS_BACKEND_STOP); }

int CompleteJob(const std::string& message) {
  SetAlert("");
  Say("INFO: " + message);
  return CUPS_BACKEND_OK;
}

int ReportCancelled() {
  Say("INFO: Job cancelled");
  return CUPS_BACKEND_OK;
}

ConnectingReason::ConnectingReason() { Say("STATE: +connecting-to-device"); }
ConnectingReason::~ConnectingReason() { Say("STATE: -connecting-to-device"); }
