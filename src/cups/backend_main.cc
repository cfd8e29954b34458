// kvspl-cups-backend, installed as CUPS's backend "kvspl": plays the printer driver's part for
// the spool agent, so that every Linux program that prints through CUPS reaches it.
//
//   kvspl                                   lists the devices it can name (CUPS's lpinfo -v)
//   kvspl JOB USER TITLE COPIES OPTIONS [FILE]
//                                           delivers one CUPS job through the agent
//
// For a job it makes sure an agent watches the queue's own spool directory, writes the ticket and
// then the print file there as a driver does (the print file held open while CUPS's data streams
// into it, so a network printer already receives while the job still arrives), waits for the
// agent's log line for the ticket and reports the ending to CUPS. A cancelled job (SIGTERM) has
// its files removed, which stops a delivery that has not started yet.
//
// Run as root (cupsd does so when only root may run it), it reads what only root may read and
// then becomes CUPS's unprivileged user for everything else, the agent included (agent_user.h).
//
// Exit statuses, as CUPS's own backends use them: what no retry can mend (a bad device URI, a
// trailer file that cannot be read, a refused directory, a file the agent's user cannot use, a
// wrong call) stops the queue (CUPS_BACKEND_STOP), with an ERROR: line naming the cause, which
// cupsd shows as the queue's printer-state-message; the agent's ending decides the rest
// (job_outcome.h). A job that was not delivered sets the queue's printer-alert-description to
// why; a delivered one clears it, so the alert always tells about the latest job.
//
// Environment (cupsd passes only what its SetEnv / PassEnv directives name):
//   KVSPL_CUPS_STATE_DIR  where the queues' directories live (default /var/spool/kvspl): the spool
//                         directory QUEUE/, the agent's log QUEUE.log and its object directory
//                         QUEUE.objects/
//   KVSPL_AGENT           the agent program (default: the installed kvsplTU)
//   KVSPL_USB_DEVICE_DIR, KVSPL_SYSFS_DIR  where the device list looks (usb_printers.h)
// and everything the agent reads (KVSPL_REGISTRY, KVSPL_USB_DEVICE_DIR, ...) reaches the agent.

#include <cups/backend.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ckstring.h"
#include "base/secure_wipe.h"
#include "cups/agent_files.h"
#include "cups/agent_launcher.h"
#include "cups/agent_user.h"
#include "cups/device_id.h"
#include "cups/device_uri.h"
#include "cups/job_outcome.h"
#include "cups/usb_printers.h"
#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "platform/writable_file.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultStateDir = "/var/spool/kvspl";
constexpr auto kReadyTimeout = 30s;
constexpr auto kPollInterval = 50ms;
// After the job's files are gone, how long the agent may take to write its line.
constexpr auto kLineAfterFilesGone = 10s;
constexpr size_t kCopyChunk = 64 * 1024;

volatile sig_atomic_t cancelled = 0;

void OnTerminate(int) { cancelled = 1; }

void Say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A value for an ATTR: line, quoted as CUPS reads options.
std::string QuotedAttribute(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return quoted + "\"";
}

// The queue's alert says why its latest job did not reach the printer, where lpstat -l and the
// web interface show it; the ERROR: line comes last, so cupsd keeps it as the queue's message.
int Fail(const std::string& message, int status = CUPS_BACKEND_FAILED) {
  Say("ATTR: printer-alert-description=" + QuotedAttribute(message));
  Say("ERROR: " + message);
  return status;
}

// What no retry can mend: the queue stops, and waits for an administrator.
int Stop(const std::string& message) { return Fail(message, CUPS_BACKEND_STOP); }

// A delivered job ends what an earlier failure said.
int Delivered(const std::string& message) {
  Say("ATTR: printer-alert-description=\"\"");
  Say("INFO: " + message);
  return CUPS_BACKEND_OK;
}

// The printer-state reason "connecting-to-device" while the agent is being started, taken back
// on every way out: no reason of ours outlives the step it describes.
class ConnectingReason {
 public:
  ConnectingReason() { Say("STATE: +connecting-to-device"); }
  ~ConnectingReason() { Say("STATE: -connecting-to-device"); }
  ConnectingReason(const ConnectingReason&) = delete;
  ConnectingReason& operator=(const ConnectingReason&) = delete;
};

std::string Environment(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A directory of this user's own that nobody else may change: created 0700 when missing.
bool EnsurePrivateDirectory(const std::string& path, const std::string& user, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "Cannot create " + path + " as the user " + user + ": " + strerror(errno);
    return false;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    *error = path + " must belong to the user " + user + " and be writable by nobody else";
    return false;
  }
  return true;
}

// As root: makes the state directory, for the agent's user, when it is missing. Its parent is
// the administrator's (/var/spool), where only root may make it. An existing one is checked once
// this process has become that user.
bool MakeStateDirectory(const std::string& path, const AgentUser& user, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;
    *error = "Cannot create the state directory " + path + ": " + strerror(errno);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const bool given = fd >= 0 && fchown(fd, user.uid, user.gid) == 0;
  const int reason = errno;
  if (fd >= 0) close(fd);
  if (!given) {
    *error = "Cannot give the state directory " + path + " to the user " + user.name + ": " +
             strerror(reason);
    return false;
  }
  return true;
}

bool ValidQueueName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Lists the USB printers with what they say about themselves, and the manual entry for the three
// kinds of URI.
int ListDevices() {
  for (const UsbPrinter& printer : FindUsbPrinters()) {
    char port[16];
    std::snprintf(port, sizeof port, "USB%03d", printer.number + 1);
    DeviceUri device;
    device.portType = kPortTypeUsb;
    device.destination = port;
    const std::string make_and_model =
        printer.deviceId.empty() ? "Unknown" : MakeAndModel(printer.deviceId);
    const std::string info =
        make_and_model == "Unknown"
            ? "USB printer " + std::string(port) + " (" + printer.path + ") via kvspl"
            : make_and_model + " (" + port + " via kvspl)";
    cupsBackendReport("direct", FormatDeviceUri(device).c_str(), make_and_model.c_str(),
                      info.c_str(), printer.deviceId.c_str(), "");
  }
  cupsBackendReport("network", "kvspl", "Unknown",
                    "Kalvera spool agent (kvspl:/raw/HOST, kvspl:/usb/USB001, "
                    "kvspl:/cloud/PRINTER?trailer=FILE)",
                    "", "");
  return CUPS_BACKEND_OK;
}

std::string JobFileStem(const std::string& job_id) {
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
  return "CUPS" + job_id + "-" + suffix;
}

// Removes the files an earlier run of job `job_id` left in `spool_dir`. cupsd runs a job's
// backend once at a time, so such files are from an attempt that is over: its backend was
// stopped with the machine, or killed. Called while no agent runs: the next agent would otherwise
// take them up from its journal and print the job once more besides this run's copy.
void RemoveEarlierAttempts(const std::string& spool_dir, const std::string& job_id) {
  const std::string lead = "CUPS" + job_id + "-";
  DIR* dir = opendir(spool_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with(lead) && (name.ends_with(".TKT") || name.ends_with(".PRN"))) {
      names.push_back(name);
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    if (unlink((spool_dir + name).c_str()) == 0) {
      Say("INFO: Removed " + name + ", left by an earlier attempt of this job");
    }
  }
}

// The job's two files; removed on cancel or when the agent is gone.
struct JobFiles {
  std::string ticket;
  std::string print;
  void Remove() const {
    unlink(print.c_str());
    unlink(ticket.c_str());
  }
  bool TicketExists() const { return access(ticket.c_str(), F_OK) == 0; }
};

// Streams `copies` copies of the data on `fd` into `out`; false when cancelled or on an error.
bool CopyJobData(int fd, WritableFile& out, int copies, uint64_t& total, std::string* error) {
  std::vector<char> buffer(kCopyChunk);
  for (int copy = 0; copy < copies; ++copy) {
    if (copy > 0 && lseek(fd, 0, SEEK_SET) != 0) {
      *error = std::string("cannot read the job data again: ") + strerror(errno);
      return false;
    }
    for (;;) {
      if (cancelled) return false;
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = std::string("cannot read the job data: ") + strerror(errno);
        return false;
      }
      if (n == 0) break;
      if (!out.Append(buffer.data(), static_cast<size_t>(n))) {
        *error = "cannot write the print file";
        return false;
      }
      total += static_cast<uint64_t>(n);
    }
  }
  return true;
}

std::string ReadFrom(const std::string& path, size_t offset) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0) {
    char chunk[8192];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

size_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
}

int ReportOutcome(const JobOutcome& outcome) {
  const int status = BackendStatusFor(outcome);
  if (status == CUPS_BACKEND_OK) {
    return Delivered("Delivered " + std::to_string(outcome.bytes) + " bytes");
  }
  Say("ATTR: printer-alert-description=" +
      QuotedAttribute(outcome.ending + (outcome.cause.empty() ? "" : ": " + outcome.cause)));
  if (status == CUPS_BACKEND_RETRY) {
    Say("ERROR: The printer cannot be reached (" + outcome.cause + "); the job will be retried");
  } else {
    Say("ERROR: The job was not delivered: " + outcome.ending +
        (outcome.cause.empty() ? "" : " (" + outcome.cause + ")"));
  }
  return status;
}

// Waits until the agent has ended the job. Returns the CUPS exit status.
int WaitForEnding(const JobFiles& files, const std::string& ticket_name, const AgentPlace& place,
                  size_t log_offset) {
  std::optional<std::chrono::steady_clock::time_point> gone_since;
  for (;;) {
    if (cancelled) {
      files.Remove();
      Say("INFO: Job cancelled");
      return CUPS_BACKEND_OK;
    }
    if (auto outcome = FindJobOutcome(ReadFrom(place.logFile, log_offset), ticket_name)) {
      return ReportOutcome(*outcome);
    }
    const bool running = AgentRuns(place);
    if (!files.TicketExists()) {
      if (!gone_since) gone_since = std::chrono::steady_clock::now();
      // The agent logs a job before it removes its files; without a line for long, it logs no
      // delivered jobs ("JobLogLevel"), or it cleared the directory on its way out.
      if (std::chrono::steady_clock::now() - *gone_since > kLineAfterFilesGone || !running) {
        if (running) return Delivered("The agent has taken the job (it logs no delivered jobs)");
        return Fail("The agent ended before it delivered the job; trying again",
                    CUPS_BACKEND_RETRY_CURRENT);
      }
    } else if (!running) {
      files.Remove();
      return Fail("The agent ended before it delivered the job; trying again",
                  CUPS_BACKEND_RETRY_CURRENT);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The trailer file's bytes: the user's sealed sign-in, in a file only root should read.
bool ReadTrailer(const std::string& path, std::string* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "Cannot read the trailer file " + path + ": " + strerror(errno);
    return false;
  }
  // Room for the whole file first, so that no copy is left behind in freed memory by growing.
  struct stat info {};
  if (fstat(fd, &info) == 0 && info.st_size > 0) bytes->reserve(static_cast<size_t>(info.st_size));
  char chunk[4096];
  ssize_t n = 0;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes->append(chunk, static_cast<size_t>(n));
  const int reason = errno;
  kvspl::SecureWipe(chunk, sizeof chunk);
  close(fd);
  if (n < 0) {
    *error = "Cannot read the trailer file " + path + ": " + strerror(reason);
    return false;
  }
  return true;
}

int PrintJob(int argc, char** argv) {
  const std::string job_id = argv[1];
  const std::string title = argv[3];
  const int copies = argc == 7 ? std::max(1, std::atoi(argv[4])) : 1;

  const std::string uri_text = Environment("DEVICE_URI", strchr(argv[0], ':') ? argv[0] : "");
  std::string error;
  const std::optional<DeviceUri> device = ParseDeviceUri(uri_text, &error);
  if (!device) return Stop("Bad device URI \"" + uri_text + "\": " + error);
  const std::string queue = Environment("PRINTER");
  if (!ValidQueueName(queue)) return Stop("CUPS names no usable queue (PRINTER)");

  JobTicketFields fields;
  fields.PortType = device->portType;
  fields.PrinterName = CKString::FromUtf8(queue).str().substr(0, kTicketPrinterNameUnits);
  fields.Destination = CKString::FromUtf8(device->destination).str();
  fields.DocumentName = CKString::FromUtf8(title).str().substr(0, kTicketDocumentNameUnits);
  fields.JobId = static_cast<uint32_t>(std::strtoul(job_id.c_str(), nullptr, 10));

  // What needs root comes first: the trailer file, the job's data and the state directory.
  if (!device->trailerFile.empty() &&
      !ReadTrailer(device->trailerFile, &fields.TrailerData, &error)) {
    return Stop(error);
  }
  int input = STDIN_FILENO;
  if (argc == 7) {
    input = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (input < 0) return Fail(std::string("Cannot open the job data: ") + strerror(errno));
  }
  const std::optional<AgentUser> user = FindAgentUser(&error);
  if (!user) return Stop(error);
  const std::string state_dir = Environment("KVSPL_CUPS_STATE_DIR", kDefaultStateDir);
  if (RunsAsRoot() && !MakeStateDirectory(state_dir, *user, &error)) return Stop(error);
  if (!BecomeAgentUser(*user, &error)) return Stop(error);

  AgentPlace place;
  place.program = Environment("KVSPL_AGENT", KVSPL_AGENT_PROGRAM);
  place.spoolDir = state_dir + "/" + queue + "/";
  place.objectDir = state_dir + "/" + queue + ".objects";
  place.logFile = state_dir + "/" + queue + ".log";
  for (const std::string& directory : {state_dir, state_dir + "/" + queue, place.objectDir}) {
    if (!EnsurePrivateDirectory(directory, user->name, &error)) return Stop(error);
  }
  if (auto unusable = FindUnusableAgentFile(*device, place.program, user->name)) {
    return Stop(*unusable);
  }

  if (!AgentRuns(place)) RemoveEarlierAttempts(place.spoolDir, job_id);
  std::unique_ptr<NamedEvent> ready;
  AgentFailure failure = AgentFailure::kCannotStart;
  {
    ConnectingReason connecting;
    Say("INFO: Starting the spool agent");
    ready = EnsureAgent(place, kReadyTimeout, &error, &failure);
  }
  if (!ready) {
    return Fail(error, failure == AgentFailure::kNotReady ? CUPS_BACKEND_RETRY : CUPS_BACKEND_STOP);
  }

  if (cancelled) {
    Say("INFO: Job cancelled");
    return CUPS_BACKEND_OK;
  }
  const std::string stem = JobFileStem(job_id);
  const JobFiles files{place.spoolDir + stem + ".TKT", place.spoolDir + stem + ".PRN"};
  const size_t log_offset = FileSize(place.logFile);

  // The ticket first, written and closed, then the print file: the agent reads a ticket once its
  // writer let go, then waits for the print file and follows it while it grows.
  {
    std::string ticket_bytes = EncodeJobTicket(fields);
    const auto ticket = WritableFile::Create(CKString::FromFileName(files.ticket));
    const bool written =
        ticket && ticket->Append(ticket_bytes.data(), ticket_bytes.size()) && ticket->Close();
    // The sealed sign-in now lives only in the ticket, in a directory of the agent's user alone.
    kvspl::SecureWipe(ticket_bytes.data(), ticket_bytes.size());
    kvspl::SecureWipe(fields.TrailerData.data(), fields.TrailerData.size());
    if (!written) {
      unlink(files.ticket.c_str());
      return Fail("Cannot write the job ticket " + files.ticket);
    }
  }
  uint64_t total = 0;
  {
    const auto print = WritableFile::Create(CKString::FromFileName(files.print));
    if (!print) {
      files.Remove();
      return Fail("Cannot create the print file " + files.print);
    }
    Say("INFO: Sending the job");
    const bool copied = CopyJobData(input, *print, copies, total, &error);
    print->Close();
    if (!copied) {
      files.Remove();
      if (cancelled) {
        Say("INFO: Job cancelled");
        return CUPS_BACKEND_OK;
      }
      return Fail(error);
    }
  }
  if (input != STDIN_FILENO) close(input);
  Say("INFO: Sent " + std::to_string(total) + " bytes to the spool agent; waiting for the printer");
  return WaitForEnding(files, stem + ".TKT", place, log_offset);
}

// The device list needs no root either: it is made as the agent's user when that switch works,
// and as root (like CUPS's own usb backend) when it does not.
void LeaveRootForListing() {
  std::string error;
  if (!RunsAsRoot()) return;
  if (const std::optional<AgentUser> user = FindAgentUser(&error)) BecomeAgentUser(*user, &error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    LeaveRootForListing();
    return ListDevices();
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "ERROR: Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_STOP;
  }
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);  // no SA_RESTART: a blocked read returns at once
  signal(SIGPIPE, SIG_IGN);
  return PrintJob(argc, argv);
}
