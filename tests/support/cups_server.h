// CupsServer: a private CUPS scheduler for tests. It runs cupsd on a free loopback port with its
// own configuration, spool and logs in a temporary directory, and drives it with the CUPS client
// programs (lpadmin, lp, cancel) pointed at it through CUPS_SERVER.
//
//   if (auto why = CupsServer::Unavailable()) GTEST_SKIP() << *why;
//   CupsServer cups;
//   cups.AddQueue("Q");
//   const int job = cups.SubmitHeld("Q", file);   // job-state pending-held
//   ScopedEnv server = cups.UseInThisProcess();   // or ChildEnvironment() for a child process
//   ...
//   cups.Release(job);
//
// cupsd runs as root only with "User lp" (it refuses root), so the directory is made readable
// for it. Failures to start or to drive the scheduler throw std::runtime_error with cupsd's log.

#ifndef KVSPL_TESTS_SUPPORT_CUPS_SERVER_H_
#define KVSPL_TESTS_SUPPORT_CUPS_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvspl::test {

class CupsServer {
 public:
  // Why no private scheduler can run on this machine (cupsd or a client program is not
  // installed), or nothing when it can.
  static std::optional<std::string> Unavailable();

  // What a test may change in the scheduler's set-up.
  struct Options {
    // ServerBin: where cupsd finds its backends (empty: the installed ones).
    std::filesystem::path server_bin;
    // SetEnv lines (cups-files.conf): variables cupsd hands to every backend it runs.
    std::vector<std::pair<std::string, std::string>> backend_environment;
  };

  // Starts cupsd and waits until it accepts connections.
  CupsServer();
  explicit CupsServer(Options options);
  // Stops cupsd and waits for it to exit.
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  // "127.0.0.1:PORT", the value for CUPS_SERVER.
  const std::string& address() const { return address_; }
  // {"CUPS_SERVER", address()}, for fixtures that take per-child variables.
  std::pair<std::string, std::string> EnvironmentVariable() const {
    return {"CUPS_SERVER", address_};
  }
  // This process's environment with CUPS_SERVER pointing here, as "NAME=VALUE" texts for a child.
  std::vector<std::string> ChildEnvironment() const;
  // Points CUPS_SERVER of this process here until the returned object goes out of scope.
  ScopedEnv UseInThisProcess() const { return ScopedEnv("CUPS_SERVER", address_); }

  // A queue that prints into /dev/null (lpadmin -p NAME -v file:///dev/null -E).
  void AddQueue(const std::string& name);
  // A raw queue (no driver, data passed as it is) whose device is `device_uri`.
  void AddQueue(const std::string& name, const std::string& device_uri);
  // Submits `file` to `queue` held (lp -H hold); gives the job id.
  int SubmitHeld(const std::string& queue, const std::filesystem::path& file);
  // Submits `file` to `queue` to print at once; gives the job id.
  int Submit(const std::string& queue, const std::filesystem::path& file);
  // Releases a held job (lp -i ID -H resume); it then prints and completes.
  void Release(int job_id);
  // Cancels a job (cancel ID).
  void Cancel(int job_id);

  // The job's IPP job-state (3 pending ... 9 completed), or -1 when the scheduler does not say.
  int JobState(int job_id) const;
  // Any integer or enum attribute of the job (job-impressions-completed...); -1 when the
  // scheduler does not say.
  int JobInteger(int job_id, const std::string& attribute) const;
  // Waits until the job's state is one of `states`; false when `deadline` passed first.
  bool WaitForJobState(int job_id, const std::vector<int>& states,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // What the scheduler says about a queue: printer-state (3 idle, 4 processing, 5 stopped, -1
  // when it does not answer), printer-state-message, printer-state-reasons (joined with ','),
  // printer-alert-description (empty when it has none), and the marker-* attributes of its
  // supplies (each joined with ',').
  struct PrinterStatus {
    int state = -1;
    std::string message;
    std::string reasons;
    std::string alert;
    std::string markerNames;
    std::string markerLevels;
    std::string markerColors;
    std::string markerTypes;
  };
  PrinterStatus Printer(const std::string& queue) const;
  // Waits until the queue's printer-state is `state`; false when `deadline` passed first.
  bool WaitForPrinterState(const std::string& queue, int state,
                           std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  struct Result {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string output;    // standard output and standard error
  };
  // Runs a program (found on PATH) with ChildEnvironment(), without a shell, and waits for it.
  Result Run(const std::vector<std::string>& argv) const;

 private:
  bool Start(int port);
  std::string BackendEnvironment() const;
  void Stop();
  std::string Log() const;
  int SubmitWith(const std::vector<std::string>& argv);

  Options options_;
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_CUPS_SERVER_H_
