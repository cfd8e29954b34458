// CSpoolService: the agent's one service object, from start-up to shutdown.
//
//   CSpoolService service(directory);   // the instance guard; a duplicate exits here with 0
//   service.WatchSpoolDirectory();      // one job thread per new ticket, until the watch ends
//   }                                   // the destructor: wait for the jobs, clear, close
//
// The directory text names the spool directory and ends with '/': file names are appended to it
// as they stand. It also names the instance: one agent per text (compared with letter case), so
// a second start with the same text exits at once and leaves the directory alone.
//
// A second lock on the directory's identity (the file system's own number for it) keeps a second
// agent away from the same directory under another spelling of its path ("/x/", "//x/", a
// symbolic link): it ends at once like a duplicate, with one line on standard error.
//
// Once the watch is armed, and before the ready event is signalled, the service looks at the
// tickets already in the directory and does with each what the directory's journal proves
// (job_recovery.h): a job never begun is started, an interrupted delivery started again from its
// start (or failed), an ended job left as it is, and whatever may have printed left alone, with a
// log line. Every job started is recorded in the journal (spool_journal.h).
//
// Every ticket that appears gets exactly one job. When the system lost changes (its own queue
// overflowed), the service looks at the directory and starts a job for every ticket that appeared
// since the watch began and has none yet; a ticket whose job was started is never started again
// while it stays, and a name used again after its file was removed is a new ticket. Finished job
// threads are joined as the watch goes on, so what the agent holds grows with the jobs running,
// not with the jobs since it started.
//
// The watch ends when no file name has changed in the directory for the idle time-out (60 s),
// when "ProcessTavoSpoolFiles" reads false at a wake-up, when SIGTERM or SIGINT arrives, or when
// the directory cannot be watched (one line on standard error says why). Running jobs are not
// stopped: the shutdown waits for each, in start order, before it frees their arguments and
// removes every "*.TKT" and "*.PRN" file left in the directory (unless
// "DoNotClearTavoSpoolDirectory" is true). A ticket removed there that never had an ending gets
// its log line, ending abandoned. The instance mutex is closed last, so a new agent for the
// directory can start only once the cleanup is done.
//
// The job routine and the idle time-out are parameters so that tests can hand in their own; the
// agent uses JobThreadProc and 60 s.

#ifndef KVSPL_KSPOOLER_SPOOL_SERVICE_H_
#define KVSPL_KSPOOLER_SPOOL_SERVICE_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ckstring.h"
#include "kspooler/agent_objects.h"
#include "kspooler/job_thread_args.h"
#include "kspooler/job_worker.h"
#include "kspooler/spool_directory.h"
#include "kspooler/spool_journal.h"
#include "kspooler/spool_path.h"
#include "kvutil/device_lock.h"
#include "platform/directory_watch.h"
#include "platform/instance_mutex.h"
#include "platform/job_thread.h"
#include "platform/named_event.h"
#include "platform/simple_file.h"

inline constexpr std::chrono::milliseconds kIdleTimeout{60000};

class CSpoolService {
 public:
  // Takes the instance mutex for `directory`, then creates the device-access lock and opens the
  // ready event. When the mutex is held by another process, or cannot be created at all, ends
  // the process with exit code 0 at once, touching nothing.
  explicit CSpoolService(CKString directory, JobRoutine routine = JobThreadProc,
                         std::chrono::milliseconds idle_timeout = kIdleTimeout);
  // The shutdown; see the file comment.
  ~CSpoolService();
  CSpoolService(const CSpoolService&) = delete;
  CSpoolService& operator=(const CSpoolService&) = delete;

  // Watches the directory until the watch ends (see the file comment).
  void WatchSpoolDirectory();

  // Starts a job thread when `change` names a ticket: the directory text and the change's name,
  // cut to 259 units, ending in ".TKT" in any letter case. Called for "added" changes only.
  void DispatchNotification(const DirectoryChange& change);

  // Called with the ticket path of every job as it starts, on the thread that runs the watch.
  // For diagnostics and tests.
  void OnJobStarted(std::function<void(const CKString& ticketPath)> observer) {
    jobStarted = std::move(observer);
  }

  // Job threads that have not been joined yet: the running ones and those that ended since the
  // last wake-up.
  size_t UnjoinedJobs() const { return jobThreads.size(); }

 private:
  // What the watch knows of a ticket name that is in the directory.
  struct KnownTicket {
    std::optional<FileIdentity> identity;  // of the file that had the name when it was seen
    bool started = false;                  // a job was started for that file
  };

  void DispatchName(std::u16string_view name, bool restarted = false);
  void StartJob(SpoolPath ticketPath, bool restarted = false);
  void ForgetName(std::u16string_view name);
  void RecoverTicketsPresent();
  void StartMissedTickets();
  void JoinFinishedJobs();
  void ClearSpoolDirectory();

  SpoolDirectory spoolDirectory;
  std::vector<std::unique_ptr<JobThread>> jobThreads;  // null for a thread that did not start
  std::vector<std::unique_ptr<JobThreadArgs>> jobArgs;
  std::unique_ptr<DeviceLock> deviceLock;
  std::unique_ptr<InstanceMutex> instanceMutex;
  std::unique_ptr<InstanceMutex> directoryIdentityMutex;  // null when the directory has no identity
  std::unique_ptr<NamedEvent> readyEvent;                 // null when it could not be created
  std::unique_ptr<SpoolJournal> journal;

  // Ticket names seen in the directory since the watch began, until their file goes.
  std::map<std::u16string, KnownTicket> knownTickets;
  std::function<void(const CKString&)> jobStarted;

  JobRoutine jobRoutine;
  std::chrono::milliseconds idleTimeout;
};

#endif  // KVSPL_KSPOOLER_SPOOL_SERVICE_H_
