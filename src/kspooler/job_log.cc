/*
 * Turns the outcome of one job into a single line of text and writes it to standard error and the
 * system log. WriteJobLog leads through the steps: it checks the level setting, has
 * FormatJobLogLine build the line from a JobLogEntry and passes it to WriteJobLogLine, as a
 * warning unless the job was delivered. DescribeTicket fills in the ticket's share of the entry
 * and must run before that; the other fields are the caller's.
 */
#include "kspooler/job_log.h"

#include <cstdio>
#include <cstdlib>

#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "platform/system_log.h"

namespace {

bool NeedsQuotes(std::string_view value) {
  // Written bare, an empty value would leave a gap in the line; quoted, it shows as "".
  if (value.empty()) return true;
  for (const unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

}  // namespace

std::string JobLogQuoted(std::string_view value) {
  std::string out = "\"";
  // Unsigned matters here: where char is signed, bytes of UTF-8 text would be negative, pass the c
  // < 0x20 test and be escaped instead of copied.
  for (const unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for four characters and the final null: byte 0x1b becomes \x1b.
          char code[5];
          std::snprintf(code, sizeof code, "\\x%02x", c);
          out += code;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view JobEndingName(JobEnding ending) {
  switch (ending) {
    case JobEnding::kDelivered:
      return "delivered";
    case JobEnding::kFailed:
      return "failed";
    case JobEnding::kNoTransport:
      return "no-transport";
    case JobEnding::kMessageShown:
      return "message-shown";
    case JobEnding::kWithdrawn:
      return "withdrawn";
    case JobEnding::kBoundReached:
      return "bound-reached";
    case JobEnding::kAbandoned:
      return "abandoned";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

std::string PortName(uint32_t portType) {
  const PortType* port = FindPortType(portType);
  return port != nullptr ? std::string(port->name) : std::to_string(portType);
}

std::string JobLogValue(std::string_view value) {
  return NeedsQuotes(value) ? JobLogQuoted(value) : std::string(value);
}

std::string FormatJobLogLine(const JobLogEntry& entry, bool mark_form) {
  char seconds[32];
  // A negative duration is written as 0.00.
  std::snprintf(seconds, sizeof seconds, "%.2f", entry.seconds < 0 ? 0.0 : entry.seconds);
  std::string line(kJobLogPrefix);
  line += "job " + JobLogValue(entry.ticketName);
  line += " ending=";
  line += JobEndingName(entry.ending);
  line += " port=" + PortName(entry.portType);
  line += " destination=" + JobLogValue(entry.destination);
  line += " printer=" + JobLogQuoted(entry.printerName);
  line += " job=" + std::to_string(entry.jobId);
  line += " bytes=" + std::to_string(entry.bytes);
  line += " seconds=";
  line += seconds;
  // A cause left in the entry of a delivered job is dropped here.
  if (entry.ending != JobEnding::kDelivered) line += " cause=" + JobLogQuoted(entry.cause);
  // The test is for presence, so a reported count of 0 still gives pages=0.
  if (entry.pages) line += " pages=" + std::to_string(*entry.pages);
  if (entry.confirmed) line += *entry.confirmed ? " confirmed=1" : " confirmed=0";
  if (!entry.printerState.empty()) line += " printer-state=" + JobLogQuoted(entry.printerState);
  if (entry.restarted) line += " restarted=1";
  if (entry.recovered) line += " recovered=1";
  // Has to stay the last append, because the mark closes the line.
  if (mark_form) AppendJobLogFormMark(line);
  return line;
}

void AppendJobLogFormMark(std::string& line) {
  line += " ";
  line += kJobLogFormField;
  line += '=';
  line += std::to_string(kJobLogFormVersion);
}

bool IsJobLogFormAsked() {
  const char* form = std::getenv(kJobLogFormVariable);
  // A variable that is set but empty counts as not set.
  return form != nullptr && *form != '\0';
}

void WriteJobLogLine(const std::string& line, bool warning) {
  const std::string withBreak = line + "\n";
  std::fwrite(withBreak.data(), 1, withBreak.size(), stderr);
  std::fflush(stderr);
  // The prefix is cut by length alone, and substr throws if the line is shorter, so callers must
  // pass a line that starts with kJobLogPrefix.
  WriteSystemLog(warning ? SystemLogSeverity::kWarning : SystemLogSeverity::kInfo,
                 std::string_view(line).substr(kJobLogPrefix.size()));
}

bool IsJobLogged(int32_t level, JobEnding ending) {
  if (level <= kJobLogNothing) return false;
  // At level 1 a failed job passes and a delivered one does not; from level 2 up both do.
  return level >= kJobLogEveryJob || ending != JobEnding::kDelivered;
}

void DescribeTicket(const JobTicket& ticket, JobLogEntry& entry) {
  entry.portType = ticket.PortType;
  // Set before the destination, which may be copied from it below.
  entry.printerName = TicketPrinterName(ticket).ToUtf8();
  entry.jobId = ticket.JobId;
  // A port whose Destination holds nothing names its device by the printer: the cloud printer
  // is the queue's.
  if (const PortType* port = FindPortType(ticket.PortType)) {
    entry.destination = port->destination == PortDestination::kNothing
                            ? entry.printerName
                            : TicketDestination(ticket).ToUtf8();
  }
}

void WriteJobLog(const JobLogEntry& entry) {
  if (!IsJobLogged(SettingsKey().Long(kJobLogLevel), entry.ending)) return;
  WriteJobLogLine(FormatJobLogLine(entry, IsJobLogFormAsked()),
                  entry.ending != JobEnding::kDelivered);
}
