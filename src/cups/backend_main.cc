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
// Environment (cupsd passes only what its SetEnv / PassEnv directives name):
//   KVSPL_CUPS_STATE_DIR  where the queues' directories live (default /var/spool/kvspl): the spool
//                         directory QUEUE/, the agent's log QUEUE.log and its object directory
//                         QUEUE.objects/
//   KVSPL_AGENT           the agent program (default: the installed kvsplTU)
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

#include "cups/agent_launcher.h"
#include "cups/device_uri.h"
#include "cups/job_outcome.h"
#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "kvutil/ckstring.h"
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

int Fail(const std::string& message, int status = CUPS_BACKEND_FAILED) {
  Say("ERROR: " + message);
  return status;
}

std::string Environment(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// A directory of this user's own that nobody else may change: created 0700 when missing.
bool EnsurePrivateDirectory(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (info.st_uid != geteuid() || (info.st_mode & 022) != 0) {
    *error = path + " must belong to this user and be writable by nobody else";
    return false;
  }
  return true;
}

bool ValidQueueName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Lists USB printer-class devices and the manual entry for the three kinds of URI.
int ListDevices() {
  const std::string usb_dir = Environment("KVSPL_USB_DEVICE_DIR", "/dev/usb");
  std::vector<int> numbers;
  if (DIR* dir = opendir(usb_dir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() < 3 || !name.starts_with("lp")) continue;
      if (name.find_first_not_of("0123456789", 2) != std::string::npos) continue;
      const int number = std::atoi(name.c_str() + 2);
      if (number >= 0 && number < 999) numbers.push_back(number);
    }
    closedir(dir);
  }
  std::sort(numbers.begin(), numbers.end());
  for (const int number : numbers) {
    char port[16];
    std::snprintf(port, sizeof port, "USB%03d", number + 1);
    DeviceUri device;
    device.portType = kPortTypeUsb;
    device.destination = port;
    std::printf("direct %s \"Unknown\" \"USB printer %s (%s/lp%d) via kvspl\"\n",
                FormatDeviceUri(device).c_str(), port, usb_dir.c_str(), number);
  }
  std::printf(
      "network kvspl \"Unknown\" \"Kalvera spool agent (kvspl:/raw/HOST, kvspl:/usb/USB001, "
      "kvspl:/cloud/PRINTER?trailer=FILE)\"\n");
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

// A value for an ATTR: line, quoted as CUPS reads options.
std::string QuotedAttribute(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return quoted + "\"";
}

int ReportOutcome(const JobOutcome& outcome) {
  const int status = BackendStatusFor(outcome);
  if (status != CUPS_BACKEND_OK) {
    // The queue's alert says why its last job did not reach the printer, where lpstat -l and
    // the web interface show it.
    Say("ATTR: printer-alert-description=" +
        QuotedAttribute(outcome.ending + (outcome.cause.empty() ? "" : ": " + outcome.cause)));
  }
  if (status == CUPS_BACKEND_OK) {
    Say("INFO: Delivered " + std::to_string(outcome.bytes) + " bytes");
    Say("STATE: -connecting-to-device");
  } else if (status == CUPS_BACKEND_RETRY) {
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
        if (running) {
          Say("INFO: The agent has taken the job (it logs no delivered jobs)");
          return CUPS_BACKEND_OK;
        }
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

int PrintJob(int argc, char** argv) {
  const std::string job_id = argv[1];
  const std::string title = argv[3];
  const int copies = argc == 7 ? std::max(1, std::atoi(argv[4])) : 1;

  const std::string uri_text = Environment("DEVICE_URI", strchr(argv[0], ':') ? argv[0] : "");
  std::string error;
  const std::optional<DeviceUri> device = ParseDeviceUri(uri_text, &error);
  if (!device) return Fail("Bad device URI \"" + uri_text + "\": " + error);
  const std::string queue = Environment("PRINTER");
  if (!ValidQueueName(queue)) return Fail("CUPS names no usable queue (PRINTER)");

  JobTicketFields fields;
  fields.PortType = device->portType;
  fields.PrinterName = CKString::FromUtf8(queue).str().substr(0, kTicketPrinterNameUnits);
  fields.Destination = CKString::FromUtf8(device->destination).str();
  fields.DocumentName = CKString::FromUtf8(title).str().substr(0, kTicketDocumentNameUnits);
  fields.JobId = static_cast<uint32_t>(std::strtoul(job_id.c_str(), nullptr, 10));
  if (!device->trailerFile.empty()) {
    const int fd = open(device->trailerFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("Cannot read the trailer file " + device->trailerFile);
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      fields.TrailerData.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
  }

  int input = STDIN_FILENO;
  if (argc == 7) {
    input = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (input < 0) return Fail(std::string("Cannot open the job data: ") + strerror(errno));
  }

  const std::string state_dir = Environment("KVSPL_CUPS_STATE_DIR", kDefaultStateDir);
  AgentPlace place;
  place.program = Environment("KVSPL_AGENT", KVSPL_AGENT_PROGRAM);
  place.spoolDir = state_dir + "/" + queue + "/";
  place.objectDir = state_dir + "/" + queue + ".objects";
  place.logFile = state_dir + "/" + queue + ".log";
  if (!EnsurePrivateDirectory(state_dir, &error) ||
      !EnsurePrivateDirectory(state_dir + "/" + queue, &error)) {
    return Fail(error);
  }

  if (!AgentRuns(place)) RemoveEarlierAttempts(place.spoolDir, job_id);
  Say("STATE: +connecting-to-device");
  Say("INFO: Starting the spool agent");
  const std::unique_ptr<NamedEvent> ready = EnsureAgent(place, kReadyTimeout, &error);
  if (!ready) return Fail(error, CUPS_BACKEND_RETRY);
  Say("STATE: -connecting-to-device");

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
    const std::string ticket_bytes = EncodeJobTicket(fields);
    const auto ticket = WritableFile::Create(CKString::FromFileName(files.ticket));
    if (!ticket || !ticket->Append(ticket_bytes.data(), ticket_bytes.size()) || !ticket->Close()) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return ListDevices();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);  // no SA_RESTART: a blocked read returns at once
  signal(SIGPIPE, SIG_IGN);
  return PrintJob(argc, argv);
}
