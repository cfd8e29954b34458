// kvspl submit: drops one job into a spool directory the way a printer driver does. The ticket is
// created, written and closed first; then the print file is created, written and closed. Each is
// held open while it is written, so the agent sees them exactly as it sees a driver's files.
// Options delay and pace the print data, keep the ticket open for a while, and write malformed
// tickets on purpose.
//
// Everything that can be checked is checked before the first file is created, and a failure
// after that removes what this run created: half a job in a spool directory is a job the agent
// would send as it stands. A ticket that no agent could deliver (no transport, no address) is
// refused unless --force asks for it, as tests of the agent's refusals do.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ckstring.h"
#include "kspooler/job_options.h"
#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "kspooler/port_types.h"
#include "kspooler/spool_directory.h"
#include "platform/program_arguments.h"
#include "platform/sequential_file.h"
#include "platform/writable_file.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr size_t kCopyChunk = 64 * 1024;

// Exit statuses: the job could not be written, or the command line asks for a job that cannot be.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

struct SubmitOptions {
  std::string spool_dir;
  std::string print_source = "-";
  std::string name;
  bool no_print_file = false;

  std::string version = "2.0";
  uint32_t port_type = 0;
  std::string printer, destination, document;
  std::string trailer_file;
  std::string confirm;
  bool force = false;

  double ticket_hold = 0;
  double print_delay = 0;
  double print_hold = 0;
  double rate = 0;
  uint64_t burst = 0;
  double pause = 0;

  JobTicketFields fields;
  uint32_t raw_version_major = 0;
  uint32_t raw_version_minor = 0;
  uint32_t raw_trailer_length = 0;
  bool trailer_section_flag = false;
  bool no_trailer_section_flag = false;
  uint64_t extra_bytes = 0;
  uint64_t truncate_to = 0;

  // Options given on the command line, to tell "not given" from a zero.
  CLI::Option* version_major = nullptr;
  CLI::Option* version_minor = nullptr;
  CLI::Option* trailer_length = nullptr;
  CLI::Option* trailer_section = nullptr;
  CLI::Option* no_trailer_section = nullptr;
  CLI::Option* truncate = nullptr;
};

void Fail(const std::string& message) { std::cerr << "kvspl: submit: " << message << "\n"; }

void SleepFor(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(Seconds(seconds));
}

bool ConvertText(const std::string& utf8, size_t units, const char* option, std::u16string& out) {
  out = CKString::FromUtf8(utf8).str();
  if (out.size() > units) {
    Fail(std::string(option) + " is longer than its " + std::to_string(units) + " UTF-16 units");
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  const std::unique_ptr<SequentialFile> file =
      SequentialFile::OpenAnyKind(CKString::FromFileName(path));
  if (!file) return false;
  char chunk[4096];
  for (;;) {
    const int64_t n = file->Read(chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<size_t>(n));
  }
}

// A job name nobody else is likely to have picked: the files are created exclusively anyway.
std::string UniqueJobName() {
  std::random_device random;
  const uint64_t value = (uint64_t{random()} << 32) | random();
  char text[32];
  std::snprintf(text, sizeof text, "JOB%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool ValidJobName(const std::string& name) {
  const char separator = static_cast<char>(PathSeparator());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find(separator) == std::string::npos && name.find('\0') == std::string::npos;
}

// 0, or the exit status of the first problem found.
int BuildFields(SubmitOptions& o) {
  JobTicketFields& f = o.fields;
  if (!SetTicketVersion(f, o.version)) {
    Fail("--ticket-version must be 0.1 or 2.0");
    return kUsageError;
  }
  f.PortType = o.port_type;
  if (!ConvertText(o.printer, kTicketPrinterNameUnits, "--printer", f.PrinterName) ||
      !ConvertText(o.destination, kTicketDestinationUnits, "--destination", f.Destination) ||
      !ConvertText(o.document, kTicketDocumentNameUnits, "--document", f.DocumentName)) {
    return kUsageError;
  }
  if (!o.confirm.empty()) {
    const PortType* port = FindPortType(f.PortType);
    if (port == nullptr || port->sealedTrailer) {
      Fail("--confirm is for the raw and usb port types");
      return kUsageError;
    }
    f.TrailerData = EncodeJobOptions({.confirmWithPjl = true});
  }
  if (!o.trailer_file.empty() && !ReadWholeFile(o.trailer_file, f.TrailerData)) {
    Fail("cannot read the trailer file " + o.trailer_file);
    return kFailed;
  }
  if (f.TrailerData.size() > UINT32_MAX) {
    Fail("the trailer is larger than a length word can say");
    return kFailed;
  }
  // Raw overrides, for malformed tickets.
  if (o.version_major->count() > 0) f.VersionMajor = o.raw_version_major;
  if (o.version_minor->count() > 0) f.VersionMinor = o.raw_version_minor;
  if (o.trailer_length->count() > 0) f.trailer_length = o.raw_trailer_length;
  if (o.trailer_section_flag) f.trailer_section = true;
  if (o.no_trailer_section_flag) f.trailer_section = false;
  f.extra_bytes.assign(o.extra_bytes, '\0');
  if (o.truncate->count() > 0) f.truncate_to = o.truncate_to;
  return 0;
}

// Copies the print data, paced as asked: no faster than `rate` bytes per second on average, and
// in bursts of `burst` bytes with a pause after each.
bool CopyPrintData(SequentialFile& in, WritableFile& out, const SubmitOptions& o) {
  size_t chunk_limit = kCopyChunk;
  if (o.rate > 0) chunk_limit = std::clamp<size_t>(static_cast<size_t>(o.rate / 20), 1, kCopyChunk);
  std::vector<char> buffer(chunk_limit);
  const Clock::time_point start = Clock::now();
  uint64_t written = 0;
  uint64_t in_burst = 0;
  for (;;) {
    size_t want = chunk_limit;
    if (o.burst > 0) want = std::min<uint64_t>(want, o.burst - in_burst);
    const int64_t n = in.Read(buffer.data(), want);
    if (n < 0) {
      Fail("cannot read the print data");
      return false;
    }
    if (n == 0) return true;
    if (!out.Append(buffer.data(), static_cast<size_t>(n))) {
      Fail("cannot write the print file");
      return false;
    }
    written += static_cast<uint64_t>(n);
    if (o.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                Seconds(static_cast<double>(written) / o.rate)));
    }
    if (o.burst > 0) {
      in_burst += static_cast<uint64_t>(n);
      if (in_burst == o.burst) {
        in_burst = 0;
        SleepFor(o.pause);
      }
    }
  }
}

// Why no agent could deliver a job with these fields, or empty when one could.
std::string UndeliverableReason(const JobTicketFields& f) {
  if (f.PortType == 0) return "no transport: give --port-type " + PortTypeNameList();
  const PortType* port = FindPortType(f.PortType);
  if (port == nullptr) return "port type " + std::to_string(f.PortType) + " names no transport";
  const std::string needs = "a " + std::string(port->label) + " job needs ";
  if (port->destination != PortDestination::kNothing && f.Destination.empty()) {
    return needs + std::string(port->destinationWords) + " (--destination)";
  }
  if (port->sealedTrailer && (f.TrailerData.empty() || f.VersionMajor != 2)) {
    return needs + "the user's sealed token in a 2.0 ticket (--trailer-file)";
  }
  return "";
}

// The files this run has created, removed again unless the run completes.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() {
    std::error_code ignored;
    for (const std::string& path : paths_) std::filesystem::remove(path, ignored);
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

bool CheckSpoolDirectory(const std::string& dir) {
  std::error_code error;
  const auto status = std::filesystem::status(dir, error);
  if (!std::filesystem::exists(status)) {
    Fail("the spool directory " + dir + " does not exist");
    return false;
  }
  if (!std::filesystem::is_directory(status)) {
    Fail(dir + " is not a directory");
    return false;
  }
  return true;
}

std::string CannotCreate(const std::string& path) {
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) {
    return "cannot create " + path + ": it exists already";
  }
  return "cannot create " + path + ": the directory is not writable";
}

// 0, or the exit status of the first reason not to write the job at all.
int CheckRequest(const SubmitOptions& o) {
  if (!o.name.empty() && !ValidJobName(o.name)) {
    Fail("--name must be a plain file name");
    return kUsageError;
  }
  if (const std::string reason = UndeliverableReason(o.fields); !reason.empty()) {
    if (!o.force) {
      Fail("no agent could deliver this job: " + reason + " (--force writes it all the same)");
      return kUsageError;
    }
    Fail("warning: no agent could deliver this job: " + reason);
  }
  if (!CheckSpoolDirectory(o.spool_dir)) return kFailed;
  if (!o.no_print_file && o.print_source != "-") {
    std::error_code ignored;
    if (std::filesystem::is_directory(o.print_source, ignored)) {
      Fail("the print data " + o.print_source + " is a directory");
      return kFailed;
    }
  }
  return 0;
}

std::unique_ptr<SequentialFile> OpenPrintData(const SubmitOptions& o) {
  std::unique_ptr<SequentialFile> input =
      o.print_source == "-" ? SequentialFile::StandardInput()
                            : SequentialFile::OpenAnyKind(CKString::FromFileName(o.print_source));
  if (!input) Fail("cannot open the print data " + o.print_source);
  return input;
}

// The job's files in the spool directory, as this run names and creates them.
struct JobFiles {
  std::string ticket_path;
  std::string print_path;
  std::unique_ptr<WritableFile> ticket;  // open until written and closed
};

// Creates the ticket under the name asked for, or under one of a few unique names. Creating the
// ticket is what the agent notices; a taken name is never overwritten, and a name whose print
// file is there already would fail only after the ticket is out.
bool CreateTicket(const SubmitOptions& o, JobFiles& files) {
  const SpoolDirectory directory = SpoolDirectoryArgument(o.spool_dir);
  std::string taken_print_file;
  for (int attempt = 0; attempt < 8 && !files.ticket; ++attempt) {
    const std::string name = o.name.empty() ? UniqueJobName() : o.name;
    const CKString ticket_name = TicketNameFor(CKString::FromFileName(name).view());
    const std::optional<SpoolPath> ticket_path = directory.PathOf(ticket_name.view());
    if (!ticket_path) {
      // The agent could not name such a file whole: it would never find the job.
      Fail(ticket_name.ToFileName() + " in " + o.spool_dir + " makes a path longer than the " +
           std::to_string(SpoolPath::kMaxUnits) + " UTF-16 units an agent takes");
      return false;
    }
    files.ticket_path = ticket_path->text().ToFileName();
    files.print_path = PrintFileOf(*ticket_path).text().ToFileName();
    std::error_code ignored;
    if (!o.no_print_file &&
        std::filesystem::exists(std::filesystem::symlink_status(files.print_path, ignored))) {
      taken_print_file = files.print_path;
    } else {
      taken_print_file.clear();
      files.ticket = WritableFile::Create(CKString::FromFileName(files.ticket_path));
    }
    if (!o.name.empty()) break;
  }
  if (!files.ticket) {
    Fail(CannotCreate(taken_print_file.empty() ? files.ticket_path : taken_print_file));
    return false;
  }
  return true;
}

// Writes the ticket, holds it open as asked and closes it.
bool WriteTicket(const SubmitOptions& o, JobFiles& files) {
  const std::string bytes = EncodeJobTicket(o.fields);
  if (!files.ticket->Append(bytes.data(), bytes.size())) {
    Fail("cannot write " + files.ticket_path);
    return false;
  }
  SleepFor(o.ticket_hold);
  if (!files.ticket->Close()) {
    Fail("cannot close " + files.ticket_path);
    return false;
  }
  return true;
}

// Creates the print file, copies the print data into it as paced and holds it open as asked.
bool WritePrintFile(SequentialFile& input, const SubmitOptions& o, const std::string& path,
                    CreatedFiles& created) {
  const std::unique_ptr<WritableFile> print = WritableFile::Create(CKString::FromFileName(path));
  if (!print) {
    Fail(CannotCreate(path));
    return false;
  }
  created.Add(path);
  if (!CopyPrintData(input, *print, o)) return false;
  SleepFor(o.print_hold);
  if (!print->Close()) {
    Fail("cannot close " + path);
    return false;
  }
  return true;
}

int RunSubmit(SubmitOptions& o) {
  if (const int status = BuildFields(o); status != 0) return status;
  if (const int status = CheckRequest(o); status != 0) return status;
  // The print data is opened first, so that a missing input leaves no ticket behind.
  std::unique_ptr<SequentialFile> input;
  if (!o.no_print_file && !(input = OpenPrintData(o))) return kFailed;

  JobFiles files;
  if (!CreateTicket(o, files)) return kFailed;
  CreatedFiles created;
  created.Add(files.ticket_path);
  if (!WriteTicket(o, files)) return kFailed;
  std::cout << files.ticket_path << std::endl;  // flushed: a caller may act on it at once

  if (!o.no_print_file) {
    SleepFor(o.print_delay);
    if (!WritePrintFile(*input, o, files.print_path, created)) return kFailed;
  }
  created.Keep();
  return 0;
}

}  // namespace

void AddSubmitCommand(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<SubmitOptions>();
  SubmitOptions& o = *options;
  CLI::App* cmd = app.add_subcommand(
      "submit", "Write a job ticket and its print file into a spool directory, as a driver does");
  cmd->footer(
      "The ticket is created, written and closed, then the print file; the ticket's path is "
      "printed once the ticket is closed. Names are BASE.TKT and BASE.PRN.");

  cmd->add_option("spool_dir", o.spool_dir, "The spool directory")->required();
  cmd->add_option("print_data", o.print_source, "File with the print data; - or none: stdin");
  cmd->add_option("--name", o.name, "Base name of the job's files (default: a unique name)");
  cmd->add_flag("--no-print-file", o.no_print_file, "Write only the ticket");
  cmd->add_flag("--force", o.force,
                "Write a ticket that no agent could deliver (no transport or no address), with a "
                "warning instead of a refusal");

  std::map<std::string, uint32_t> port_names;
  std::string port_help = "Transport: ";
  for (const PortType& port : PortTypes()) {
    port_names.emplace(port.name, port.number);
    port_help += port.name;
    if (!port.alias.empty()) {
      port_names.emplace(port.alias, port.number);
      port_help += "|" + std::string(port.alias);
    }
    port_help += " (" + std::to_string(port.number) + "), ";
  }
  cmd->add_option("--port-type", o.port_type, port_help + "or N")
      ->transform(CLI::Transformer(port_names, CLI::ignore_case));
  cmd->add_option("--ticket-version", o.version, "Ticket version: 0.1 or 2.0 (default 2.0)");
  cmd->add_option("--printer", o.printer, "PrinterName: the print queue");
  cmd->add_option("--destination", o.destination,
                  "Destination: the device address, the USB port, or the message text");
  cmd->add_option("--document", o.document, "DocumentName");
  cmd->add_option("--job-id", o.fields.JobId, "JobId: the job in the spooler");
  cmd->add_option("--send-end-of-job-byte", o.fields.SendEndOfJobByte,
                  "SendEndOfJobByte (USB: non-zero ends the job with 0x04)");
  CLI::Option* trailer_file = cmd->add_option(
      "--trailer-file", o.trailer_file, "File whose bytes are the ticket's trailer (version 2.0)");
  cmd->add_option("--confirm", o.confirm,
                  "pjl: the printer is to confirm the job through the printer job language, "
                  "whatever its settings (raw and usb; the options go in the trailer)")
      ->check(CLI::IsMember({"pjl"}))
      ->excludes(trailer_file);
  cmd->add_option("--reserved1", o.fields.Reserved1, "The reserved word at offset 4");
  cmd->add_option("--reserved2", o.fields.Reserved2, "The reserved word at offset 20");

  const char* raw = "Malformed tickets";
  cmd->add_option("--record-kind", o.fields.RecordKind, "RecordKind (default 1)")->group(raw);
  o.version_major = cmd->add_option("--version-major", o.raw_version_major,
                                    "VersionMajor, whatever --ticket-version says")
                        ->group(raw);
  o.version_minor = cmd->add_option("--version-minor", o.raw_version_minor,
                                    "VersionMinor, whatever --ticket-version says")
                        ->group(raw);
  o.trailer_length = cmd->add_option("--trailer-length", o.raw_trailer_length,
                                     "The length word as written, whatever the trailer holds")
                         ->group(raw);
  o.trailer_section = cmd->add_flag("--trailer-section", o.trailer_section_flag,
                                    "Write the length word and trailer whatever the version")
                          ->group(raw);
  o.no_trailer_section = cmd->add_flag("--no-trailer-section", o.no_trailer_section_flag,
                                       "Leave out the length word and trailer")
                             ->group(raw);
  o.trailer_section->excludes(o.no_trailer_section);
  cmd->add_option("--extra-bytes", o.extra_bytes, "Append N zero bytes after the ticket's end")
      ->group(raw);
  o.truncate =
      cmd->add_option("--truncate", o.truncate_to, "Cut the ticket file to N bytes")->group(raw);

  const char* timing = "Timing";
  cmd->add_option("--ticket-hold", o.ticket_hold,
                  "Seconds to keep the written ticket open before closing it")
      ->check(NotNegative())
      ->group(timing);
  cmd->add_option("--print-delay", o.print_delay,
                  "Seconds between closing the ticket and creating the print file")
      ->check(NotNegative())
      ->group(timing);
  cmd->add_option("--print-hold", o.print_hold,
                  "Seconds to keep the written print file open before closing it")
      ->check(NotNegative())
      ->group(timing);
  cmd->add_option("--rate", o.rate, "Write the print data at no more than N bytes per second")
      ->check(NotNegative())
      ->group(timing);
  cmd->add_option("--burst", o.burst, "Write the print data in bursts of N bytes")->group(timing);
  cmd->add_option("--pause", o.pause, "Seconds to pause after each burst")
      ->check(NotNegative())
      ->group(timing);

  cmd->callback([options, &exit_code] { exit_code = RunSubmit(*options); });
}

}  // namespace kvspl::tools
