// JobLog: the one line that tells what became of a job, written when the job ends (its thread
// ends, or the agent gives it an ending at start or in the cleanup), so that support staff can
// answer "why did my job not print?" from the log alone.
//
// Three lines, each shown here broken after "printer=...", which the real line never is:
//
//   kvsplTU: job JOB7.TKT ending=delivered port=raw destination=192.0.2.10 printer="Office"
//     job=42 bytes=16384 seconds=1.03
//   kvsplTU: job JOB8.TKT ending=failed port=raw destination=127.0.0.1 printer="Office"
//     job=43 bytes=0 seconds=0.01 cause="connect refused"
//   kvsplTU: job JOB9.TKT ending=delivered port=raw destination=192.0.2.10 printer="Office"
//     job=44 bytes=16384 seconds=1.02 restarted=1
//
// The fields always come in this order, so a program (a CUPS backend, a log shipper) can parse
// the line; docs/operating.md describes each. What the printer itself told about the job follows
// the cause, where a transport learnt it: "pages=N", "confirmed=1" or "confirmed=0", and
// "printer-state=" with IPP printer-state-reasons keywords joined by ','. "restarted=1" closes the
// line of a job whose delivery an earlier agent had begun and that this one delivered again from
// its start; "recovered=1" closes the line of a job an earlier agent had delivered all the data of
// and ended before the job did, which this one gave its ending at start without sending anything. A
// value is written bare when it is non-empty and holds only printable ASCII other than space, '"',
// '\\' and
// '='; otherwise it is quoted, with C-style escapes (\" \\ \n \r \t, \xHH for other control bytes),
// so a job is always exactly one line. The printer name and the cause are always quoted. Text
// beyond ASCII stays UTF-8.
//
// The line never holds a token or any byte of a ticket's trailer: nothing of the trailer is a
// field.
//
// The declared form. A program that acts on a job's ending (the CUPS backend) must know that it
// reads the fields it was written for, so an agent started with KVSPL_JOB_LOG_FORM set (the
// backend sets it for the agents it starts) closes every line with "form=1": the version of the
// field set above, its names, order and quoting. A reader refuses a form it does not know rather
// than guess at it; a change that a reader of form 1 would misread gets a new number. Without the
// variable the line is as it always was, for the people and tools that read it so.

#ifndef KVSPL_KSPOOLER_JOB_LOG_H_
#define KVSPL_KSPOOLER_JOB_LOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class JobEnding {
  kDelivered,     // the transport reports the data delivered
  kFailed,        // the transport tried and did not deliver, or the job thread failed
  kNoTransport,   // the ticket names no transport (also every ticket that could not be read)
  kMessageShown,  // a message was shown instead of printing
  kWithdrawn,     // a paused job whose ticket was deleted
  kBoundReached,  // a wait for the driver's ticket or print file reached its bound
  kAbandoned,     // this agent let go of the job without sending anything of it: the cleanup
                  // deleted its files before any job ran, or it was left alone at start
};

// What the line says about one job. Fields the job never learnt (a ticket that was never read)
// stay empty or 0.
struct JobLogEntry {
  std::string ticketName;  // the ticket's file name, without its directory
  JobEnding ending = JobEnding::kFailed;
  uint32_t portType = 0;
  std::string destination;  // address, USB port or cloud printer; empty for a message
  std::string printerName;
  uint32_t jobId = 0;
  uint64_t bytes = 0;             // print data that reached the device or service
  double seconds = 0;             // from the start of the job's thread
  std::string cause;              // why the job was not delivered; empty for a delivered job
  std::optional<uint64_t> pages;  // pages the printer reported printing for the job
  std::optional<bool> confirmed;  // whether the printer confirmed the job as printed
  std::string printerState;       // the printer's condition at the end, when not plainly fine
  bool restarted = false;         // an earlier agent's delivery of the job was cut off
  bool recovered = false;         // ended at start: an earlier agent had delivered all of its data
};

struct JobTicket;

// Every line starts with this.
inline constexpr std::string_view kJobLogPrefix = "kvsplTU: ";

// The declared form's marker, its version and the variable that asks for it (see above).
inline constexpr std::string_view kJobLogFormField = "form";
inline constexpr int kJobLogFormVersion = 1;
inline constexpr const char* kJobLogFormVariable = "KVSPL_JOB_LOG_FORM";

// The "JobLogLevel" values.
inline constexpr int32_t kJobLogNothing = 0;
inline constexpr int32_t kJobLogUndelivered = 1;
inline constexpr int32_t kJobLogEveryJob = 2;

// "delivered", "failed", "no-transport", "message-shown", "withdrawn", "bound-reached",
// "abandoned".
std::string_view JobEndingName(JobEnding ending);
// The port type's name in port_types.h's table ("raw", "usb", "cloud"); any other as its number.
std::string PortName(uint32_t portType);
// `value` as the line writes it: bare or quoted, see above.
std::string JobLogValue(std::string_view value);
// `value` always quoted, escaped as above: for the fields that are quoted whatever they hold.
std::string JobLogQuoted(std::string_view value);
// The whole line, prefix included, without a line break; closed by the form's marker when
// `mark_form`.
std::string FormatJobLogLine(const JobLogEntry& entry, bool mark_form = false);
// Whether a job with this ending is logged at `level`; a level above the highest logs every job.
bool IsJobLogged(int32_t level, JobEnding ending);
// The lines of this log's other kinds (condition_log.h) share its form: the same marker, asked
// for by the same variable, written the same way.
void AppendJobLogFormMark(std::string& line);
bool IsJobLogFormAsked();
// One write of `line` and its break to standard error, and the line without its prefix to the
// system log, as a warning or as information.
void WriteJobLogLine(const std::string& line, bool warning);

// Fills the fields the ticket gives: the port, the printer, the spooler's job and the destination
// where the port type gives it a meaning (for an unknown type it may be message text, and stays
// empty). Nothing of the trailer.
void DescribeTicket(const JobTicket& ticket, JobLogEntry& entry);

// Writes the line to standard error and the system log, as far as "JobLogLevel" asks for it:
// one write per line, so lines of jobs that end together never mix. The line is marked with its
// form when KVSPL_JOB_LOG_FORM is set.
void WriteJobLog(const JobLogEntry& entry);

#endif  // KVSPL_KSPOOLER_JOB_LOG_H_
