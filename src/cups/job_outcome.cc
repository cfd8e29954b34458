/*
 * Turns the text of an agent's log into a CUPS exit status. FindJobOutcome looks for the finished
 * line of one ticket and hands it to ReadJobLogLine, which strips the lead and leaves the
 * key=value fields to ReadFields. BackendStatusFor then maps the ending, and for a failed job its
 * cause, to the status. No state is kept between calls, so a growing log can be searched again
 * from its start.
 */
#include "cups/job_outcome.h"

#include <cups/backend.h>

#include <array>
#include <cstdlib>

#include "kspooler/job_log.h"
#include "kspooler/pjl_confirmation.h"

namespace {

// Reads one value, bare or quoted with the job log's escapes, from the start of `text`; advances
// `text` past it.
std::string ReadValue(std::string_view& text) {
  std::string value;
  if (!text.starts_with('"')) {
    const size_t end = text.find(' ');
    value = std::string(text.substr(0, end));
    // The space stays at the front of text; ReadFields strips it before the next key.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    return value;
  }
  size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      value += text[i];
      continue;
    }
    const char escaped = text[++i];
    switch (escaped) {
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'x':
        if (i + 2 < text.size()) {
          // Two hex digits make one byte: \x41 gives 0x41, the letter A, and i then moves past
          // both digits.
          value += static_cast<char>(
              std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default:
        value += escaped;
    }
  }
  // i stands on the closing quote, or at the end of text when the quote is never closed; there i +
  // 1 would exceed the size and substr would throw, hence the minimum.
  text = text.substr(std::min(i + 1, text.size()));
  return value;
}

// The fields after "job NAME", as far as the line's form is one this backend reads.
std::optional<JobOutcome> ReadFields(std::string_view fields, std::string* error) {
  JobOutcome outcome;
  std::string form = std::to_string(kJobLogFormVersion);  // an unmarked line has form 1's fields
  while (!fields.empty()) {
    while (fields.starts_with(' ')) fields.remove_prefix(1);
    const size_t equals = fields.find('=');
    if (equals == std::string_view::npos) break;
    const std::string_view key = fields.substr(0, equals);
    fields.remove_prefix(equals + 1);
    const std::string value = ReadValue(fields);
    if (key == "ending") outcome.ending = value;
    if (key == "bytes") outcome.bytes = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "cause") outcome.cause = value;
    // pages stays unset unless the value is all digits, since strtoull would turn a word into 0,
    // which reads as a real count.
    if (key == "pages" && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string::npos) {
      outcome.pages = std::strtoull(value.c_str(), nullptr, 10);
    }
    if (key == "confirmed" && (value == "0" || value == "1")) outcome.confirmed = value == "1";
    if (key == "printer-state") outcome.printerState = value;
    if (key == kJobLogFormField) form = value;
  }
  // Judged only after the loop because the marker closes the line; the fields gathered before it
  // are dropped when the form differs.
  if (form != std::to_string(kJobLogFormVersion)) {
    if (error) {
      *error = "The agent's job log line is of form " + JobLogValue(form) +
               ", which this backend cannot read (it reads form " +
               std::to_string(kJobLogFormVersion) +
               "): are the agent and the backend of one release?";
    }
    return std::nullopt;
  }
  return outcome;
}

}  // namespace

std::optional<JobOutcome> ReadJobLogLine(std::string_view line, std::string* error) {
  if (!line.starts_with(kJobLogPrefix)) {
    if (error) *error = "not a job log line";
    return std::nullopt;
  }
  line.remove_prefix(kJobLogPrefix.size());
  if (!line.starts_with("job ")) {
    if (error) *error = "not a job log line";
    return std::nullopt;
  }
  line.remove_prefix(4);
  ReadValue(line);  // the ticket's name
  return ReadFields(line, error);
}

std::optional<JobOutcome> FindJobOutcome(std::string_view log_text, std::string_view ticket_name,
                                         std::string* error) {
  // Writing the name with JobLogValue lets a quoted name match without unquoting each line. The
  // closing space makes the match whole: JOB1 does not match a line for JOB10.
  const std::string lead = std::string(kJobLogPrefix) + "job " + JobLogValue(ticket_name) + " ";
  size_t start = 0;
  while (start < log_text.size()) {
    const size_t end = log_text.find('\n', start);
    if (end == std::string_view::npos) break;  // a line still being written
    const std::string_view line = log_text.substr(start, end - start);
    if (line.starts_with(lead)) return ReadJobLogLine(line, error);
    start = end + 1;
  }
  // error is left untouched here, so a caller who passed an empty one can tell a line not there
  // yet from one that was refused.
  return std::nullopt;
}

bool CancelledAtThePrinter(const JobOutcome& outcome) {
  return outcome.ending == JobEndingName(JobEnding::kFailed) &&
         outcome.cause.starts_with(kCancelledAtThePrinter);
}

int BackendStatusFor(const JobOutcome& outcome) {
  if (outcome.ending == JobEndingName(JobEnding::kDelivered)) return CUPS_BACKEND_OK;
  if (outcome.ending == JobEndingName(JobEnding::kAbandoned)) return CUPS_BACKEND_RETRY_CURRENT;
  constexpr std::array<std::string_view, 4> kUnreachable = {"connect refused", "connect timed out",
                                                            "host unreachable", "connect failed"};
  if (outcome.ending == JobEndingName(JobEnding::kFailed)) {
    for (const std::string_view cause : kUnreachable) {
      // Whole causes are compared, so a cause with further text after these words does not lead to
      // a retry.
      if (outcome.cause == cause) return CUPS_BACKEND_RETRY;
    }
    if (CancelledAtThePrinter(outcome)) return CUPS_BACKEND_CANCEL;
  }
  return CUPS_BACKEND_FAILED;
}
