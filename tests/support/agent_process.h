// AgentProcess: the real kvsplTU in a sandbox of its own, for whole-process tests.
//
//   AgentProcess agent;                                   // spool, object and USB directories
//   agent.registry().SetDword("DoNotDeleteTavoSpoolFiles", 1);
//   agent.SetEnv("CUPS_SERVER", cups.address());          // for the agent only
//   agent.Start();                                        // kvsplTU <spool>/
//   ASSERT_TRUE(agent.WaitReady());                       // the ready event, never a sleep
//   ... drop a job into agent.spool_dir() ...
//   agent.StopBySwitch();                                 // "ProcessTavoSpoolFiles" 0 + a change
//   EXPECT_EQ(agent.WaitExit(), 0);
//   EXPECT_EQ(agent.StderrBesidesJobLog(), "");           // every job writes a log line
//
// The sandbox is a temporary directory that holds everything the agent touches:
//   spool/         the spool directory (Start passes "<spool>/")
//   objects/       KVSPL_OBJECT_DIR: the instance mutexes and the ready event
//   usb/           KVSPL_USB_DEVICE_DIR (empty)
//   registry.reg   KVSPL_REGISTRY (absent until a value is set: every setting at its default)
//   messages/      KVSPL_MESSAGE_PROGRAM: a MessageProgram that records every box and returns
//   no-cups.sock   CUPS_SERVER: nothing listens, so no job is ever held by a scheduler
//   cloud.key      KVSPL_CLOUD_KEY (absent)
// These reach the agent through its environment only; the test process's own environment is
// left alone, and DISPLAY and WAYLAND_DISPLAY are removed so that no real box can pop up.
// SetEnv and UnsetEnv change the agent's environment before Start.
//
// The ready event belongs to the sandbox's object directory, so WaitReady learns about this
// sandbox's agents only. Like the kernel object it stands in for, it stays signalled while any
// agent of the sandbox holds it: a second agent started while the first one runs is "ready" at
// once. Start opens the event afresh, so after the previous agent has ended, WaitReady waits for
// the new one.
//
// Wine mode (support/wine.h) runs kvsplTU.exe in the suite's Wine prefix instead, with what stands
// in for each sandbox part on Windows:
//   - the directory text and the path variables (KVSPL_USB_DEVICE_DIR, KVSPL_MESSAGE_PROGRAM,
//     KVSPL_CLOUD_KEY) are the Windows paths (Z:\...) of the sandbox's files; spool_text() ends
//     in '\';
//   - the registry values go into the prefix's registry, HKLM\Software\Kalvera: the key is
//     cleared for each sandbox, and every change is imported with the registry editor before
//     the next agent starts, or at once while one runs;
//   - the ready event is a Windows kernel object, so WaitReady runs `kvspl.exe wait-ready`;
//   - Terminate sends SIGINT, which Wine delivers to the agent as Ctrl-C (Wine ends a process on
//     SIGTERM without a word to it);
//   - the agent's output has its "\r\n" turned into "\n".
// The object directory is not used there: named objects live in the prefix, one machine.

#ifndef KVSPL_TESTS_SUPPORT_AGENT_PROCESS_H_
#define KVSPL_TESTS_SUPPORT_AGENT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kspooler/journal_format.h"
#include "platform/named_event.h"
#include "support/message_program.h"
#include "support/program.h"
#include "support/registry_writer.h"
#include "support/temp_dir.h"

namespace kvspl::test {

// The path of the built agent.
std::string AgentPath();

// A program running as a child process, its standard output and error going to files.
class ChildProcess {
 public:
  // Starts argv[0] (a path) with the arguments argv[1..] and exactly the environment `env`
  // ("NAME=value" entries); standard input is /dev/null. Throws when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file);
  // Kills the child with SIGKILL if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Whether the program runs under Wine (an .exe, see support/wine.h).
  bool windows() const { return windows_; }
  void Signal(int signal_number);
  // Waits for the child to end: its exit code, 128 + the signal's number when a signal ended it,
  // or nullopt when it still runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  std::string Stdout() const;
  std::string Stderr() const;
  const std::filesystem::path& stderr_file() const { return stderr_file_; }

 private:
  void Reap(int status);

  pid_t pid_ = -1;
  bool windows_ = false;
  std::optional<int> exit_code_;
  std::filesystem::path stdout_file_;
  std::filesystem::path stderr_file_;
};

class AgentProcess {
 public:
  // Which agent runs: the one the suite tests (kvsplTU.exe under Wine when it tests the Windows
  // build), or the Linux one whatever the suite tests (for a job made on one system and delivered
  // on the other).
  enum class Build { kUnderTest, kLinux };
  explicit AgentProcess(Build build = Build::kUnderTest);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The sandbox (see the file comment). root() is the sandbox itself, a place for a test's own
  // files.
  const std::filesystem::path& root() const { return sandbox_.path(); }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }
  // The directory text Start passes by default: the spool directory with a trailing '/' (in Wine
  // mode its Windows path with a trailing '\').
  std::string spool_text() const;
  const std::filesystem::path& object_dir() const { return object_dir_; }
  const std::filesystem::path& usb_dir() const { return usb_dir_; }
  RegistryWriter& registry() { return registry_; }
  MessageProgram& messages() { return *messages_; }

  // The agent's environment: the test process's, with the sandbox's variables and these changes.
  void SetEnv(const std::string& name, const std::string& value);
  void UnsetEnv(const std::string& name);
  std::vector<std::string> Environment() const;

  // Starts kvsplTU with `directory_text` (default: spool_text()) as its one argument. Starting
  // again is allowed once the previous agent has ended (WaitExit).
  void Start(const std::optional<std::string>& directory_text = std::nullopt);
  // Waits for the ready event; false when the time-out passes first or the agent ends without
  // having signalled it.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Ends the watch as an operator does: "ProcessTavoSpoolFiles" set to 0, then one file-name
  // change in the spool directory (a file created and removed again). The next Start sets the
  // switch back.
  void StopBySwitch();
  // SIGTERM (Ctrl-C in Wine mode): the watch ends and the normal shutdown follows.
  void Terminate();
  // SIGKILL: no shutdown at all.
  void Kill();
  // The agent's exit code once it has ended (see ChildProcess::WaitExit); nullopt when it still
  // runs after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  // The agent started last.
  ChildProcess& process() { return *agent_; }
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }
  std::string Stdout() const;
  std::string Stderr() const;
  // The job log lines among Stderr(), in order, without their line breaks; and Stderr() without
  // them, which is what else the agent had to say. Every job writes its line when its thread
  // ends, so after WaitExit the lines are complete.
  std::vector<std::string> JobLogLines() const;
  std::string StderrBesidesJobLog() const;
  // Waits, woken by every write to the agent's standard error, until it holds at least `count`
  // whole job log lines (a line still being written does not count); false when `timeout` passes
  // first. For jobs that end without a trace in the spool directory.
  bool WaitForJobLogLines(size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // The names in the spool directory, sorted, but the agent's own journal (kvsplTU.journal),
  // which stays there from the first start on.
  std::vector<std::string> SpoolFiles() const;

  // Another program in the same sandbox and environment: a second agent ({AgentPath(), text}),
  // `kvspl wait-ready`, and so on. Its output goes to files of its own.
  std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv);

 private:
  bool WaitReadyUnderWine(std::chrono::milliseconds timeout);
  bool WaitReadyUnderWineOnce(std::chrono::steady_clock::time_point deadline);
  void SpawnAgent();
  // Wine mode: brings the prefix's registry to the RegistryWriter's values.
  void ApplyRegistryToWine();

  bool wine_;  // this agent is kvsplTU.exe under Wine
  TempDir sandbox_;
  std::filesystem::path spool_dir_;
  std::filesystem::path object_dir_;
  std::filesystem::path usb_dir_;
  RegistryWriter registry_;
  std::unique_ptr<MessageProgram> messages_;
  std::map<std::string, std::optional<std::string>> env_changes_;  // nullopt: removed
  std::unique_ptr<NamedEvent> ready_;
  std::unique_ptr<ChildProcess> agent_;
  std::vector<std::string> agent_argv_;  // the last start's
  bool switched_off_ = false;
  // Wine mode: the values the prefix's registry holds, and whether it is behind the writer; before
  // the first import it still holds what earlier tests left.
  std::optional<RegistryWriter::Keys> wine_registry_;
  bool wine_registry_behind_ = true;
  int agents_ = 0;
  int children_ = 0;
};

// The job log lines of an agent's standard error, in order, without their line breaks; and the
// text without them.
std::vector<std::string> JobLogLines(const std::string& stderr_text);
std::string WithoutJobLog(const std::string& stderr_text);

// Wait until `path` exists (WaitForFile) or does not (WaitForFileGone), woken by inotify on its
// directory; false when `timeout` passes first.
bool WaitForFile(const std::filesystem::path& path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
bool WaitForFileGone(const std::filesystem::path& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until process `pid` holds no descriptor on the file at `path`; false when `timeout`
// passes first or the file is not there.
bool WaitUntilClosedBy(pid_t pid, const std::filesystem::path& path,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Waits until the journal of the spool directory `spool` holds a record of `kind` for the ticket
// `ticket` (its file name); false when `timeout` passes first. The journal is appended record by
// record, so each look reads the whole records written so far; the looks only pace the wait,
// the record is the event.
bool WaitForJournalRecord(const std::filesystem::path& spool, const std::string& ticket,
                          JournalRecordKind kind,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// `kvspl submit` of a job named `name` into the agent's spool directory, its print data `data`
// (in a file of the sandbox), with `options` (--port-type, --destination, ...); returns once
// both files are written, with kvspl's result.
ProgramResult SubmitJob(const AgentProcess& agent, const std::string& name, const std::string& data,
                        const std::vector<std::string>& options);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_AGENT_PROCESS_H_
