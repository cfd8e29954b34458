/*
 * Starts cupsd as a child process with configuration written into a temporary directory, then
 * talks to it in two ways. Queues and jobs are created and changed by running the client programs
 * through Run(), with CUPS_SERVER set for the child; states and attributes are read over IPP with
 * libcups. Both ways depend on address_ and port_, which Start() sets once cupsd accepts a
 * connection. pid_ says whether there is a child to stop: it goes back to -1 as soon as the child
 * has been reaped. Errors from the scheduler become exceptions, while the status queries answer
 * with -1 or empty texts.
 */
#include "support/cups_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cups/cups.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. cupsd gets the list as it stands; client programs
// get the edited copy from ChildEnvironment().
extern char** environ;

namespace kvspl::test {
namespace {

using std::chrono::steady_clock;

// Generous: the machine is shared and cupsd may take its time to load.
constexpr auto kStartDeadline = std::chrono::seconds(30);
constexpr auto kStopDeadline = std::chrono::seconds(15);
// Together with the two deadlines this bounds the constructor: four attempts of up to 30 s
// starting and 15 s stopping make roughly three minutes at worst.
constexpr int kStartAttempts = 4;

// The full path of a program on PATH or in the sbin directories (which a non-root PATH may lack).
std::optional<std::string> FindProgram(const std::string& name) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  size_t start = 0;
  // The test is <= so that the last entry, which no colon follows, ends the loop cleanly. With
  // "/a::/b" (size 6) the entries are "/a", an empty one that is skipped, and "/b"; start then
  // becomes 7 and the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string RequireProgram(const std::string& name) {
  auto path = FindProgram(name);
  if (!path) throw std::runtime_error(name + " is not installed");
  return *path;
}

// A loopback port that nothing listens on right now.
int FreeLoopbackPort() {
  // sin_port stays 0, which asks the kernel to pick an unused port; getsockname then tells which
  // one, in network byte order. The port is free again once the socket is closed, so it is a
  // candidate and not a reservation.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error(std::string("no free loopback port: ") + strerror(errno));
  }
  close(fd);
  return ntohs(address.sin_port);
}

// One connection attempt, closed at once. A refused connection counts as "not yet", so Start() can
// call this repeatedly while cupsd loads.
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into the buffers of
// `texts`, so the caller must keep that vector alive and unchanged until the spawn has returned.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Job id from lp's "request id is Q-12 (1 file(s))".
int ParseJobId(const std::string& output) {
  const std::string lead = "request id is ";
  const size_t at = output.find(lead);
  if (at == std::string::npos) return -1;
  const size_t end = output.find(' ', at + lead.size());
  const std::string request = output.substr(at + lead.size(), end - at - lead.size());
  // The last dash is the one before the number, since a queue name may hold dashes itself:
  // "my-queue-12" gives 12. Text that is not a number gives 0, which SubmitWith() rejects together
  // with -1.
  const size_t dash = request.rfind('-');
  if (dash == std::string::npos) return -1;
  return std::atoi(request.c_str() + dash + 1);
}

}  // namespace

std::optional<std::string> CupsServer::Unavailable() {
  for (const char* program : {"cupsd", "lpadmin", "lp", "cancel"}) {
    if (!FindProgram(program)) {
      return std::string(program) +
             " is not installed (packages cups-daemon and cups-client; scripts/install-deps)";
    }
  }
  return std::nullopt;
}

CupsServer::CupsServer() : CupsServer(Options{}) {}

CupsServer::CupsServer(Options options) : options_(std::move(options)) {
  // cupsd drops to the lp user, which must reach its own files here.
  chmod(dir_.path().c_str(), 0755);
  for (const char* sub : {"spool", "cache", "state", "tmp", "log"}) {
    std::filesystem::create_directory(dir_ / sub);
    // The mode given to mkdir is reduced by the umask, that of chmod is not, so the directories
    // end up as 0755 under a strict umask too.
    chmod((dir_ / sub).c_str(), 0755);
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // Another program may take the port between our probe and cupsd's bind; cupsd then exits
    // and the next attempt takes another port.
    if (Start(FreeLoopbackPort())) return;
  }
  // The destructor does not run when a constructor throws. No child is left behind all the same,
  // because Start() has reaped or stopped cupsd whenever it returns false.
  throw std::runtime_error("cupsd did not start:\n" + Log());
}

CupsServer::~CupsServer() { Stop(); }

// One directive per pair, so {"A", "1"} becomes "SetEnv A 1". Values go in without quoting and
// must not contain a line break, which would begin another directive.
std::string CupsServer::BackendEnvironment() const {
  std::string lines;
  for (const auto& [name, value] : options_.backend_environment) {
    lines += "SetEnv " + name + " " + value + "\n";
  }
  return lines;
}

// False means that cupsd exited or did not accept connections in time, and the constructor tries
// another port. An exception means that it could not be run at all, which another port would not
// change. The configuration is written on each attempt because the Listen line carries the port.
bool CupsServer::Start(int port) {
  const std::string root = dir_.path().string();
  WriteFile(dir_ / "cupsd.conf",
            "Listen 127.0.0.1:" + std::to_string(port) +
                "\n"
                "LogLevel warn\n"
                "Browsing No\n"
                "WebInterface No\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // These directives keep spool, cache, state and logs below our own directory, apart from those
  // of a system scheduler. FileDevice Yes admits file: device URIs, which a caller may hand to
  // AddQueue().
  std::string files = "ServerRoot " + root + "\nRequestRoot " + root + "/spool\nCacheDir " + root +
                      "/cache\nStateDir " + root + "/state\nTempDir " + root + "/tmp\nErrorLog " +
                      root + "/log/error_log\nAccessLog " + root + "/log/access_log\nPageLog " +
                      root + "/log/page_log\nFileDevice Yes\n";
  if (geteuid() == 0) files += "User lp\nGroup lp\n";
  if (!options_.server_bin.empty()) files += "ServerBin " + options_.server_bin.string() + "\n";
  files += BackendEnvironment();
  WriteFile(dir_ / "cups-files.conf", files);

  // -f keeps cupsd in the foreground. Otherwise it would fork and its first process would exit;
  // the waitpid below would take that for a failed start, and pid_ would not name the running
  // scheduler.
  std::vector<std::string> argv = {
      RequireProgram("cupsd"),        "-f", "-c",
      (dir_ / "cupsd.conf").string(), "-s", (dir_ / "cups-files.conf").string()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string output = (dir_ / "log" / "cupsd.out").string();
  // Opened for appending, so the output of earlier attempts is still there when Log() is put into
  // the exception. The dup2 for standard error has to come after this, as it copies the descriptor
  // opened here.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto args = Pointers(argv);
  // posix_spawn does not search PATH, hence the full path in args[0]. It returns the error number
  // instead of setting errno.
  const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(std::string("cannot run cupsd: ") + strerror(error));

  const auto deadline = steady_clock::now() + kStartDeadline;
  while (steady_clock::now() < deadline) {
    int status = 0;
    // The exit is checked before the port: if another program took the port, a connection to it
    // would succeed although cupsd is gone. This waitpid also reaps the child, so pid_ must be
    // cleared or Stop() could signal a process that has since received the same id.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts(port)) {
      address_ = "127.0.0.1:" + std::to_string(port);
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // cupsd is still running but never accepted. It has to end before the next attempt, which uses
  // the same directories and overwrites pid_.
  Stop();
  return false;
}

void CupsServer::Stop() {
  // Also makes a second call harmless. kill() with 0 or -1 would signal the whole process group,
  // or every process we may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = steady_clock::now() + kStopDeadline;
  int status = 0;
  // 0 means still running. After the deadline SIGKILL, which cannot be caught, ends the child, so
  // the waitpid without WNOHANG will return.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// What cupsd printed comes first, then its error log. A log that cannot be read is passed over,
// since this text goes into exceptions that should report the original failure.
std::string CupsServer::Log() const {
  std::string log;
  for (const char* name : {"cupsd.out", "error_log"}) {
    try {
      log += ReadFile(dir_ / "log" / name);
    } catch (const std::exception&) {
    }
  }
  return log;
}

std::vector<std::string> CupsServer::ChildEnvironment() const {
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // An inherited CUPS_SERVER is dropped, not just followed by ours, because with duplicates
    // getenv normally finds the first. The 12 characters include the '=', so a variable such as
    // CUPS_SERVER_X is kept.
    if (std::strncmp(*variable, "CUPS_SERVER=", 12) != 0) environment.emplace_back(*variable);
  }
  environment.push_back("CUPS_SERVER=" + address_);
  return environment;
}

// `argv` must hold at least the program name. A program that is not found throws; one that cannot
// be spawned gives exit_status -1 with the reason in `output`.
CupsServer::Result CupsServer::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> args = argv;
  args[0] = RequireProgram(args[0]);
  std::vector<std::string> environment = ChildEnvironment();
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lack that
  // flag, so the child holds the write end as its standard output and standard error.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  auto arg_pointers = Pointers(args);
  auto env_pointers = Pointers(environment);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our own copy of the write end must go, or the read loop would never see end of file.
  close(pipe_fds[1]);
  Result result;
  if (error != 0) {
    close(pipe_fds[0]);
    result.output = std::string("cannot run ") + args[0] + ": " + strerror(error);
    return result;
  }
  char buffer[4096];
  // The output is drained before waiting for the exit: a child that writes more than the pipe
  // holds would block, and waiting first would then hang both sides.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n > 0) {
      result.output.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal leaves exit_status at -1, which callers treat like other failures.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

void CupsServer::AddQueue(const std::string& name) {
  // -E has to follow -p, where it enables the queue and lets it accept jobs. In front of -p it
  // would ask for an encrypted connection instead.
  const Result result = Run({"lpadmin", "-p", name, "-v", "file:///dev/null", "-E"});
  if (result.exit_status != 0) {
    throw std::runtime_error("lpadmin -p " + name + " failed: " + result.output + Log());
  }
}

void CupsServer::AddQueue(const std::string& name, const std::string& device_uri) {
  const Result result = Run({"lpadmin", "-p", name, "-v", device_uri, "-E"});
  if (result.exit_status != 0) {
    throw std::runtime_error("lpadmin -p " + name + " -v " + device_uri +
                             " failed: " + result.output + Log());
  }
}

int CupsServer::JobState(int job_id) const { return JobInteger(job_id, "job-state"); }

int CupsServer::JobInteger(int job_id, const std::string& attribute_name) const {
  // The 5000 is the connection time-out in milliseconds, so a scheduler that does not respond
  // cannot hold up the connect for good.
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return -1;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri =
      "ipp://127.0.0.1:" + std::to_string(port_) + "/jobs/" + std::to_string(job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // cupsDoRequest frees the request, so only the response is deleted below. The response may be
  // null; ippFindAttribute then finds nothing and ippDelete does nothing, which leaves the result
  // at -1.
  ipp_t* response = cupsDoRequest(http, request, "/");
  int value = -1;
  if (ipp_attribute_t* attribute =
          ippFindAttribute(response, attribute_name.c_str(), IPP_TAG_ZERO)) {
    const ipp_tag_t tag = ippGetValueTag(attribute);
    // job-state is an enum and the counters are integers, so both tags are accepted. An attribute
    // of another type gives -1, and of several values the first is taken.
    if (tag == IPP_TAG_ENUM || tag == IPP_TAG_INTEGER) value = ippGetInteger(attribute, 0);
  }
  ippDelete(response);
  httpClose(http);
  return value;
}

CupsServer::PrinterStatus CupsServer::Printer(const std::string& queue) const {
  PrinterStatus status;
  http_t* http =
      httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return status;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port_) + "/printers/" + queue;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  static const char* const kWanted[] = {"printer-state",         "printer-state-message",
                                        "printer-state-reasons", "printer-alert-description",
                                        "marker-names",          "marker-levels",
                                        "marker-colors",         "marker-types"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kWanted)), nullptr, kWanted);
  ipp_t* response = cupsDoRequest(http, request, "/");
  // Joins the values of an attribute with commas, so "media-low" and "toner-low" give
  // "media-low,toner-low"; a missing attribute gives an empty text. It reads `response` by
  // reference and must not be called after ippDelete.
  auto text = [&](const char* name) {
    std::string value;
    ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
    for (int i = 0; attribute != nullptr && i < ippGetCount(attribute); ++i) {
      if (const char* part = ippGetString(attribute, i, nullptr)) {
        if (i > 0) value += ',';
        value += part;
      }
    }
    return value;
  };
  if (ipp_attribute_t* attribute = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) {
    status.state = ippGetInteger(attribute, 0);
  }
  status.message = text("printer-state-message");
  status.reasons = text("printer-state-reasons");
  status.alert = text("printer-alert-description");
  status.markerNames = text("marker-names");
  status.markerColors = text("marker-colors");
  status.markerTypes = text("marker-types");
  // Levels are integers, which ippGetString does not return, so they are joined separately. Levels
  // 80 and 15 give "80,15", in the same order as the marker names.
  if (ipp_attribute_t* levels = ippFindAttribute(response, "marker-levels", IPP_TAG_INTEGER)) {
    for (int i = 0; i < ippGetCount(levels); ++i) {
      if (i > 0) status.markerLevels += ',';
      status.markerLevels += std::to_string(ippGetInteger(levels, i));
    }
  }
  ippDelete(response);
  httpClose(http);
  return status;
}

bool CupsServer::WaitForPrinterState(const std::string& queue, int state,
                                     std::chrono::milliseconds deadline) const {
  const auto end = steady_clock::now() + deadline;
  // The state is queried at least once, even with a deadline of zero. An unreachable scheduler
  // gives -1 and is simply asked again, so false does not tell a wrong state from no answer.
  do {
    if (Printer(queue).state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (steady_clock::now() < end);
  return false;
}

bool CupsServer::WaitForJobState(int job_id, const std::vector<int>& states,
                                 std::chrono::milliseconds deadline) const {
  const auto end = steady_clock::now() + deadline;
  do {
    const int state = JobState(job_id);
    // The state is sampled about every 50 ms, so one that the job passes through quickly can be
    // missed. Callers waiting for such a state should list the later ones too.
    for (const int wanted : states) {
      if (state == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (steady_clock::now() < end);
  return false;
}

// Success needs both a zero exit status and a positive job id in lp's output, so callers never
// receive an id that was not parsed.
int CupsServer::SubmitWith(const std::vector<std::string>& argv) {
  const Result result = Run(argv);
  const int job = ParseJobId(result.output);
  if (result.exit_status != 0 || job <= 0) {
    throw std::runtime_error("lp failed: " + result.output + Log());
  }
  return job;
}

int CupsServer::SubmitHeld(const std::string& queue, const std::filesystem::path& file) {
  return SubmitWith({"lp", "-d", queue, "-H", "hold", file.string()});
}

int CupsServer::Submit(const std::string& queue, const std::filesystem::path& file) {
  return SubmitWith({"lp", "-d", queue, file.string()});
}

void CupsServer::Release(int job_id) {
  // lp -i changes an existing job and submits nothing, so there is no request id to parse and
  // Run() is used directly.
  const Result result = Run({"lp", "-i", std::to_string(job_id), "-H", "resume"});
  if (result.exit_status != 0) throw std::runtime_error("lp -H resume failed: " + result.output);
}

void CupsServer::Cancel(int job_id) {
  const Result result = Run({"cancel", std::to_string(job_id)});
  if (result.exit_status != 0) throw std::runtime_error("cancel failed: " + result.output);
}

}  // namespace kvspl::test
