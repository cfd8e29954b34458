/*
 * Runs programs as child processes inside a temporary sandbox directory and gives whole-process
 * tests waits that are bound by a deadline. Start brings the registry and the ready event into
 * position, builds the environment afresh and hands both to a new ChildProcess, whose output goes
 * to numbered files in the sandbox. WaitReady, the journal and log waits and WaitExit then watch
 * that process from outside, through the event, files, inotify, /proc and a pidfd. Registry
 * changes for a Wine agent are collected behind a flag and imported before the next program
 * starts, or at once while the agent runs.
 */
#include "support/agent_process.h"
#include "support/build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "kspooler/spool_service.h"
#include "platform/posix/object_directory.h"
#include "support/program.h"
#include "support/wine.h"

extern char** environ;

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0 means that the deadline has really passed: with 0.3 ms left the result is 1.
// Rounding down would give 0 there and end the callers' loops early.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A file that is not there reads as empty text, so output can be asked for at any time.
std::string ReadIfThere(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return "";
  return ReadFile(path);
}

// Waits until `reached()` holds, looking again whenever inotify reports `mask` on `watched`, or
// every few milliseconds where it cannot be watched (yet); false when `timeout` passes first.
bool WaitWatching(const std::filesystem::path& watched, uint32_t mask,
                  std::chrono::milliseconds timeout, const std::function<bool()>& reached) {
  const auto deadline = Clock::now() + timeout;
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is set before the first look at `reached()`. A change that falls between a look and
  // the poll is then already queued and makes the poll return at once.
  const bool watching = watch >= 0 && inotify_add_watch(watch, watched.c_str(), mask) >= 0;
  bool done = false;
  for (;;) {
    // The condition is tested before the deadline, so even a zero timeout gets one look, and a
    // change in the last millisecond still counts.
    if (reached()) {
      done = true;
      break;
    }
    const int left = RemainingMs(deadline);
    if (left == 0) break;
    if (watching) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, left) > 0) {
        char buffer[4096];
        // Empties the queue, since events left in it would make every later poll return at once.
        // The loop ends because the descriptor is non-blocking: read fails when nothing is left
        // instead of waiting.
        while (read(watch, buffer, sizeof buffer) > 0) {
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (watch >= 0) close(watch);
  return done;
}

bool WaitForPath(const std::filesystem::path& path, bool present,
                 std::chrono::milliseconds timeout) {
  // The parent directory is watched because the path itself may not exist yet, and inotify can
  // only watch what exists. The mask includes moves, so a file renamed into place or away is
  // noticed too.
  return WaitWatching(
      path.parent_path(),
      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ATTRIB, timeout,
      [&] {
        std::error_code error;
        // symlink_status does not follow a link, so a symbolic link counts as present even when
        // its target is missing.
        return std::filesystem::exists(std::filesystem::symlink_status(path, error)) == present;
      });
}

}  // namespace

const std::string kLinuxAgent = BinaryPath("src/kspooler/kvsplTU");

// Follows the suite's mode, not that of a particular AgentProcess; an agent made with
// Build::kLinux takes kLinuxAgent instead.
std::string AgentPath() {
  if (UnderWine()) return (WindowsBuildDir() / "src/kspooler/kvsplTU.exe").string();
  return kLinuxAgent;
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return WaitForPath(path, true, timeout);
}

bool WaitForFileGone(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  return WaitForPath(path, false, timeout);
}

bool WaitForJournalRecord(const std::filesystem::path& spool, const std::string& ticket,
                          JournalRecordKind kind, std::chrono::milliseconds timeout) {
  // Journal records hold the ticket name as UTF-16, so the file name is converted once here and
  // then compared as it stands.
  const std::u16string name = CKString::FromFileName(ticket).str();
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::error_code error;
    // A journal that does not exist yet only means that there is no record so far; the wait goes
    // on.
    if (std::filesystem::exists(spool / "kvsplTU.journal", error)) {
      for (const JournalRecord& record :
           ParseJournal(ReadFile(spool / "kvsplTU.journal")).records) {
        if (record.kind == kind && record.key.name == name) return true;
      }
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ProgramResult SubmitJob(const AgentProcess& agent, const std::string& name, const std::string& data,
                        const std::vector<std::string>& options) {
  // The print data lies in the sandbox root, beside the spool directory and not in it. Submitting
  // the same name again overwrites this file.
  const std::filesystem::path file = agent.root() / (name + ".data");
  WriteFile(file, data);
  std::vector<std::string> argv = {KvsplPath(),   "submit", agent.spool_text(),
                                   file.string(), "--name", name};
  argv.insert(argv.end(), options.begin(), options.end());
  // Only the arguments are handed over here, so changes made with SetEnv do not reach this
  // program, unlike one started with Spawn.
  return RunProgram(argv);
}

bool WaitUntilClosedBy(pid_t pid, const std::filesystem::path& path,
                       std::chrono::milliseconds timeout) {
  // The file is identified by device and inode, taken once at the start. Renaming or removing the
  // path during the wait therefore does not change which file is looked for.
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return false;
  const auto give_up = Clock::now() + timeout;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    bool open_there = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      struct stat st {};
      // stat follows the /proc link to the open file itself, which works even when that file has
      // lost its name. Descriptors that vanish during the listing simply fail here and are passed
      // over.
      if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        open_there = true;
      }
    }
    // A listing that failed shows no open descriptor either, so it is not taken as proof that the
    // file is closed.
    if (!open_there && !error) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// ChildProcess

ChildProcess::ChildProcess(const std::vector<std::string>& program_argv,
                           const std::vector<std::string>& env,
                           const std::filesystem::path& stdout_file,
                           const std::filesystem::path& stderr_file)
    : stdout_file_(stdout_file), stderr_file_(stderr_file) {
  const std::vector<std::string> argv = WithWineLoader(program_argv);
  // The loader adds to the argument list only for a Windows program. Two arguments that become
  // three mean Wine; an unchanged count means a native program.
  windows_ = argv.size() != program_argv.size();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A child starts with the default signal handling, whatever the test process ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t none;
  // The signal mask survives exec. A SIGTERM blocked in the spawning thread would stay pending in
  // the child, and Terminate would have no effect.
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The default set and the mask above are ignored unless these flags ask for them.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, and those below to the strings in `env`; both
  // must stay unchanged until posix_spawn returns. The cast only satisfies its signature.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : env) environment.push_back(const_cast<char*>(entry.c_str()));
  environment.push_back(nullptr);

  // posix_spawn does not search PATH, so the first argument has to be a path. It returns the error
  // number instead of setting errno, which is why strerror gets `failed`.
  const int failed =
      posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(failed));
  }
}

// After the kill the child is also waited for, so no zombie remains and nothing writes to the
// output files any more when their directory goes.
ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(60));
  }
}

// Folds both ways of ending into one number, as a shell does: exit(3) gives 3, and SIGKILL, signal
// 9, gives 137. waitpid is called without WUNTRACED, so a child that is merely stopped does not
// get here.
void ChildProcess::Reap(int status) {
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This is the one place that reaps the child. Once exit_code_ is set the pid is not used again,
// because the kernel may give the number to another process.
bool ChildProcess::Running() {
  if (pid_ < 0 || exit_code_) return false;
  int status = 0;
  const pid_t reaped = waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) Reap(status);
  return !exit_code_;
}

void ChildProcess::Signal(int signal_number) {
  // While Running() is true the child has not been reaped, so its pid still belongs to it and the
  // signal cannot hit a stranger.
  if (Running()) kill(pid_, signal_number);
}

// A zero timeout is a plain query: Running() looks once, and the result is the exit code or
// nullopt. Calls after the end return the stored code again.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  // A pidfd becomes readable when the child ends; where there is none, look every few ms.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  while (Running()) {
    const int left = RemainingMs(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      // The result of poll is not needed; the next Running() decides whether the child has ended.
      poll(&ended, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return exit_code_;
}

// May be called while the child runs and then returns what has been written so far. The whole file
// is read on each call.
std::string ChildProcess::Stdout() const {
  const std::string text = ReadIfThere(stdout_file_);
  return windows_ ? WithUnixLineBreaks(text) : text;
}
std::string ChildProcess::Stderr() const {
  const std::string text = ReadIfThere(stderr_file_);
  return windows_ ? WithUnixLineBreaks(text) : text;
}

// AgentProcess

AgentProcess::AgentProcess(Build build)
    : wine_(build == Build::kUnderTest && UnderWine()),
      spool_dir_(sandbox_ / "spool"),
      object_dir_(sandbox_ / "objects"),
      usb_dir_(sandbox_ / "usb"),
      registry_(sandbox_ / "registry.reg") {
  // The directories come first because MessageProgram is given one of them, and the agent gets the
  // others through its arguments and environment.
  for (const auto& dir : {spool_dir_, object_dir_, usb_dir_, sandbox_ / "messages"}) {
    std::filesystem::create_directory(dir);
  }
  messages_ = std::make_unique<MessageProgram>(sandbox_ / "messages");
  if (wine_) {
    PrepareWine();
    // While no agent runs, a change only has to reach the registry before the next one starts.
    registry_.OnChange([this] {
      wine_registry_behind_ = true;
      if (agent_ && agent_->Running()) ApplyRegistryToWine();
    });
  }
}

// Members go in reverse order of declaration: agent_ first, which kills and reaps a running agent,
// and only later messages_, registry_ and sandbox_, which it may still be using. Keep agent_
// declared after them.
AgentProcess::~AgentProcess() = default;

std::string AgentProcess::spool_text() const {
  if (wine_) return WindowsPath(spool_dir_.string()) + "\\";
  return spool_dir_.string() + "/";
}

void AgentProcess::ApplyRegistryToWine() {
  // The writer is given the keys of the last import, or none before the first, to build the text
  // against.
  std::string text = registry_.TextReplacing(wine_registry_.value_or(RegistryWriter::Keys{}));
  if (!wine_registry_) {
    // Whatever an earlier sandbox left goes first. The key line is the first after the header.
    const std::string header = "Windows Registry Editor Version 5.00\r\n";
    // In this format a minus before the key name deletes the key with everything below it. It must
    // precede the values, or the import would erase what it had just written.
    text.insert(header.size(), "\r\n[-HKEY_LOCAL_MACHINE\\Software\\Kalvera]\r\n");
  }
  const auto file = sandbox_ / "wine-registry.reg";
  WriteFile(file, text);
  // Wine now and then fails to start a program while its server is busy ("ShellExecuteEx
  // failed: Internal error"); the import is whole or nothing, so it is simply tried again.
  std::string output;
  bool imported = false;
  for (int attempt = 0; attempt < 3 && !imported; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The exception below then carries the output of the last attempt only.
    output.clear();
    imported = RunWineProgram({"regedit", "/S", WindowsPath(file.string())}, &output);
  }
  if (!imported) {
    throw std::runtime_error("the registry editor did not import " + file.string() + ": " + output);
  }
  // Reached only after a successful import. If the import throws, the flag stays set and the next
  // Start or Spawn tries again.
  wine_registry_ = registry_.keys();
  wine_registry_behind_ = false;
}

// The change is kept here and read whenever a program is started; one that already runs keeps the
// environment it got.
void AgentProcess::SetEnv(const std::string& name, const std::string& value) {
  env_changes_[name] = value;
}

// The removal is recorded rather than the entry erased, because the variable may also come from
// the test process or the sandbox's defaults, and Environment has to override those.
void AgentProcess::UnsetEnv(const std::string& name) { env_changes_[name] = std::nullopt; }

// Built in layers where the later one wins: the test process's variables, the sandbox's, then the
// test's own changes. Entries without a value are dropped at the end.
std::vector<std::string> AgentProcess::Environment() const {
  std::map<std::string, std::optional<std::string>> values;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name A and
    // the value "b=c".
    const size_t equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  values["KVSPL_OBJECT_DIR"] = object_dir_.string();
  values["KVSPL_REGISTRY"] = registry_.file().string();
  values["KVSPL_MESSAGE_PROGRAM"] = messages_->path().string();
  values["KVSPL_USB_DEVICE_DIR"] = usb_dir_.string();
  values["KVSPL_CLOUD_KEY"] = (sandbox_ / "cloud.key").string();
  values["CUPS_SERVER"] = (sandbox_ / "no-cups.sock").string();
  values["DISPLAY"] = std::nullopt;
  values["WAYLAND_DISPLAY"] = std::nullopt;
  // Coming after the sandbox's values, these can replace any of them, DISPLAY included.
  for (const auto& [name, value] : env_changes_) values[name] = value;
  if (wine_) {
    // A Windows program reads these as Windows paths; Wine passes the environment on as it is.
    for (const char* name : {"KVSPL_USB_DEVICE_DIR", "KVSPL_MESSAGE_PROGRAM", "KVSPL_CLOUD_KEY"}) {
      // Applies to values from SetEnv as well, so a test gives Unix paths in both modes. A
      // variable that was unset stays unset.
      if (auto& value = values[name]) value = WindowsPath(*value);
    }
  }

  std::vector<std::string> env;
  for (const auto& [name, value] : values) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

void AgentProcess::Start(const std::optional<std::string>& directory_text) {
  if (agent_ && agent_->Running()) throw std::logic_error("the agent is still running");
  // Undoes StopBySwitch before anything is started; with the value still at 0 the new agent would
  // find itself switched off. It must also precede the registry import below, so that the removal
  // is part of it.
  if (switched_off_) {
    registry_.Remove("ProcessTavoSpoolFiles");
    switched_off_ = false;
  }
  std::string text = directory_text.value_or(spool_text());
  if (wine_) {
    if (wine_registry_behind_) ApplyRegistryToWine();
    text = WindowsPath(text);
  } else {
    // Open the ready event afresh: once every earlier holder has gone, this is a new event.
    ready_.reset();
    std::string error;
    ready_ = kvspl::CreateNamedEventIn(object_dir_.string(), kReadyEventName, &error);
    if (!ready_) throw std::runtime_error("cannot open the ready event: " + error);
  }
  // Kept in a member so that WaitReadyUnderWine can start the same command again.
  agent_argv_ = {wine_ ? AgentPath() : kLinuxAgent, text};
  SpawnAgent();
}

// Each start gets its own files, agent1.out and agent1.err, then agent2.out and so on, so Stdout()
// and Stderr() show only the latest agent. The new child is created before the old object is
// replaced; if the spawn throws, agent_ still refers to the previous one.
void AgentProcess::SpawnAgent() {
  const std::string stem = "agent" + std::to_string(++agents_);
  agent_ = std::make_unique<ChildProcess>(agent_argv_, Environment(), sandbox_ / (stem + ".out"),
                                          sandbox_ / (stem + ".err"));
}

bool AgentProcess::WaitReady(std::chrono::milliseconds timeout) {
  if (wine_) return WaitReadyUnderWine(timeout);
  if (!agent_ || !ready_) return false;
  const auto deadline = Clock::now() + timeout;
  // Wait on the event in slices, so that an agent that ends without signalling is noticed.
  for (;;) {
    // With 600 ms to wait the slices are about 250, 250 and 100 ms, and an agent that dies is
    // noticed within a quarter of a second.
    const int slice = std::min(RemainingMs(deadline), 250);
    if (ready_->Wait(slice) == NamedEvent::WaitResult::kSignalled) return true;
    // The agent may signal after the slice ran out and before this check, so the event gets one
    // last look instead of a plain false.
    if (!agent_->Running() || RemainingMs(deadline) == 0) return ready_->IsSignalled();
  }
}

bool AgentProcess::WaitReadyUnderWine(std::chrono::milliseconds timeout) {
  if (!agent_) return false;
  const auto deadline = Clock::now() + timeout;
  if (WaitReadyUnderWineOnce(deadline)) return true;
  // The agent ends before it is ready only with a line that says why (and then with 0) or by a
  // fault, which also writes a line. A non-zero code and not a word is Wine failing to run the
  // program, seen once in a long CI run (code 1 within seconds, the tests before and after it
  // fine): the agent is started once more, and the test's output says so.
  const std::optional<int> code = agent_->WaitExit(std::chrono::milliseconds(0));
  if (code && *code != 0 && Stderr().empty() && RemainingMs(deadline) > 0) {
    std::cerr << "Wine ended the agent with " << *code << " before it ran; starting it again\n";
    // The restart runs against the same deadline, so the caller's timeout covers both attempts
    // together.
    SpawnAgent();
    if (WaitReadyUnderWineOnce(deadline)) return true;
  }
  // Asked again because agent_ may by now be the second process, whose ending can differ from the
  // first one's.
  const std::optional<int> last = agent_->WaitExit(std::chrono::milliseconds(0));
  std::cerr << "the agent did not become ready; "
            << (last ? "it ended with " + std::to_string(*last) : std::string("it still runs"))
            << "; its standard error:\n"
            << Stderr();
  return false;
}

bool AgentProcess::WaitReadyUnderWineOnce(Clock::time_point deadline) {
  // At least 1 ms, which the next line rounds up to a whole second for the command line: 1500 ms
  // becomes 2, and 0 is never passed. The loop below still keeps to the exact deadline.
  const auto timeout = std::chrono::milliseconds(std::max(RemainingMs(deadline), 1));
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();
  // Owned by this call: on an early return its destructor kills a waiter that is still waiting.
  const auto waiter = Spawn({KvsplPath(), "wait-ready", "--timeout", std::to_string(seconds)});
  for (;;) {
    if (const auto code = waiter->WaitExit(std::chrono::milliseconds(250))) return *code == 0;
    if (!agent_->Running()) {
      // An agent that signalled and ended at once may still have been seen by the waiter.
      const auto code = waiter->WaitExit(std::chrono::seconds(5));
      return code && *code == 0;
    }
    if (RemainingMs(deadline) == 0) return false;
  }
}

void AgentProcess::StopBySwitch() {
  // The switch has to be set before the file change that follows, or the agent could react to the
  // change and still read the old value. In Wine mode a running agent's registry is updated within
  // this call.
  registry_.SetDword("ProcessTavoSpoolFiles", 0);
  switched_off_ = true;
  const auto change = spool_dir_ / ".kvspl-test-stop";
  WriteFile(change, "");
  std::filesystem::remove(change);
}

void AgentProcess::Terminate() {
  if (agent_) agent_->Signal(wine_ ? SIGINT : SIGTERM);
}

void AgentProcess::Kill() {
  if (agent_) agent_->Signal(SIGKILL);
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (!agent_) return std::nullopt;
  const std::optional<int> code = agent_->WaitExit(timeout);
  // A test then fails on the missing code alone; what the agent last said tells why it stayed.
  if (!code) std::cerr << "the agent is still running; its standard error so far:\n" << Stderr();
  return code;
}

std::string AgentProcess::Stdout() const { return agent_ ? agent_->Stdout() : ""; }
std::string AgentProcess::Stderr() const { return agent_ ? agent_->Stderr() : ""; }

namespace {

// The prefix includes "job ", so other messages that begin with "kvsplTU: " are not counted as job
// lines and stay in the remaining text.
bool IsJobLogLine(std::string_view line) { return line.starts_with("kvsplTU: job "); }

// The text's lines, each with its line break if it has one.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  // For "a\nbc" the first round takes "a\n" and moves to 2, the second takes "bc" and ends at 4.
  // The pieces joined give the text back exactly, so WithoutJobLog keeps the other lines
  // unchanged; empty text gives no lines.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

}  // namespace

std::vector<std::string> JobLogLines(const std::string& stderr_text) {
  std::vector<std::string> found;
  for (std::string& line : SplitLines(stderr_text)) {
    if (!IsJobLogLine(line)) continue;
    // The last line may have no break yet, so it is removed only where there is one.
    if (line.ends_with('\n')) line.pop_back();
    found.push_back(std::move(line));
  }
  return found;
}

std::string WithoutJobLog(const std::string& stderr_text) {
  std::string rest;
  for (const std::string& line : SplitLines(stderr_text)) {
    if (!IsJobLogLine(line)) rest += line;
  }
  return rest;
}

std::vector<std::string> AgentProcess::JobLogLines() const {
  // The qualified name is needed: inside the class, plain JobLogLines finds this member and not
  // the free function.
  return kvspl::test::JobLogLines(Stderr());
}
std::string AgentProcess::StderrBesidesJobLog() const { return WithoutJobLog(Stderr()); }

std::vector<std::string> AgentProcess::SpoolFiles() const {
  std::vector<std::string> names = ListDir(spool_dir_);
  std::erase(names, "kvsplTU.journal");
  return names;
}

bool AgentProcess::WaitForJobLogLines(size_t count, std::chrono::milliseconds timeout) const {
  if (!agent_) return false;
  // The file exists from the child's start: posix_spawn opens it before the agent runs.
  // The file grows while it is read: a line counts once its line break is there.
  return WaitWatching(agent_->stderr_file(), IN_MODIFY, timeout, [&] {
    const std::string text = Stderr();
    // Cuts the text after its last line break: "a\nb" keeps "a\n". Without any break rfind returns
    // npos, adding 1 wraps to 0, and nothing is kept.
    return kvspl::test::JobLogLines(text.substr(0, text.rfind('\n') + 1)).size() >= count;
  });
}

// A pending registry change is imported first, so the new program sees the same values an agent
// would. The caller owns the result, and letting go of it kills a program that still runs.
std::unique_ptr<ChildProcess> AgentProcess::Spawn(const std::vector<std::string>& argv) {
  if (wine_ && wine_registry_behind_) ApplyRegistryToWine();
  const std::string stem = "child" + std::to_string(++children_);
  return std::make_unique<ChildProcess>(argv, Environment(), sandbox_ / (stem + ".out"),
                                        sandbox_ / (stem + ".err"));
}

}  // namespace kvspl::test
