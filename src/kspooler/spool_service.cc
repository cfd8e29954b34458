#include "kspooler/spool_service.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "kspooler/job_recovery.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "kvutil/kalvera_exception.h"
#include "kvutil/registry_key.h"
#include "platform/operating_system.h"

namespace {

constexpr size_t kPatternUnits = 10;
constexpr std::chrono::milliseconds kJobPollInterval{20};
// While jobs run, the watch looks this often for finished ones to join, between wake-ups.
constexpr std::chrono::milliseconds kJoinInterval{250};
// The identity mutex: this text, then the directory's volume and index.
constexpr const char16_t* kDirectoryIdentityPrefix = u"kvsplTU-directory";

void Complain(const std::string& line) { std::fprintf(stderr, "kvsplTU: %s\n", line.c_str()); }

// The identity of the file `name` in `directory`; none when it is gone or the bound cannot hold
// its path.
std::optional<FileIdentity> IdentityOf(const SpoolDirectory& directory, std::u16string_view name) {
  const auto path = directory.PathOf(name);
  return path ? SimpleFile::GetFileIdentity(path->text()) : std::nullopt;
}

int64_t SecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CSpoolService::CSpoolService(CKString directory, JobRoutine routine,
                             std::chrono::milliseconds idle_timeout)
    : spoolDirectory(directory), jobRoutine(routine), idleTimeout(idle_timeout) {
  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  std::string error;
  instanceMutex = InstanceMutex::Create(BuildInstanceMutexName(directory), &status, &error);
  if (!instanceMutex) {
    // Another agent serves this directory text, or no agent can: either way leave at once and
    // leave everything as it is.
    if (status == InstanceMutex::Status::kFailed)
      Complain("cannot create the instance mutex: " + error);
    std::exit(0);
  }

  // The instance mutex compares texts; this one compares directories, so "/x/", "//x/" and a
  // symbolic link to /x/ cannot each get an agent that prints every job once more.
  if (const auto identity = SimpleFile::GetFileIdentity(directory)) {
    CKString name;
    name.Format(u"%s_%u_%u", kDirectoryIdentityPrefix, identity->volume, identity->index);
    directoryIdentityMutex = InstanceMutex::Create(name, &status, &error);
    if (status == InstanceMutex::Status::kAlreadyExists) {
      Complain("another agent already serves " + directory.ToFileName() +
               " under another spelling of its path");
      std::exit(0);
    }
    if (!directoryIdentityMutex) Complain("cannot create the directory's identity mutex: " + error);
  }

  deviceLock = DeviceLock::Create();
  readyEvent = NamedEvent::Create(kReadyEventName);
  // Read only once the directory is this agent's: no other agent writes it meanwhile.
  journal = SpoolJournal::Load(directory);
}

void CSpoolService::WatchSpoolDirectory() {
  using Clock = std::chrono::steady_clock;
  auto watch = DirectoryWatch::Open(spoolDirectory.text());
  // Tickets already here when the watch began get what the journal proves of them. The watch is
  // armed first, so a ticket that appears meanwhile is seen by one of the two, and noted, so
  // that the other does not start it again.
  if (watch->Request()) RecoverTicketsPresent();
  // Armed: every ticket created from now on is reported.
  if (readyEvent) readyEvent->Set();

  bool keep_watching = true;
  auto idle_deadline = Clock::now() + idleTimeout;
  do {
    // Between wake-ups, finished jobs are joined every so often; only a completion or the idle
    // time-out is a wake-up.
    std::vector<DirectoryChange> changes;
    DirectoryWatch::WaitResult result;
    for (;;) {
      const auto left = std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(idle_deadline - Clock::now()),
          std::chrono::milliseconds(0));
      const bool joining = !jobThreads.empty() && left > kJoinInterval;
      result = watch->Wait(static_cast<int>((joining ? kJoinInterval : left).count()), &changes);
      JoinFinishedJobs();
      if (!(joining && result == DirectoryWatch::WaitResult::kTimedOut)) break;
    }
    keep_watching = result == DirectoryWatch::WaitResult::kCompleted;
    if (result == DirectoryWatch::WaitResult::kFailed) {
      Complain("cannot watch " + spoolDirectory.text().ToFileName() + ": " + watch->failure());
    }

    // The switch is read at every wake-up, the time-out included; an unreadable registry
    // leaves the decision to the wait.
    RegistryKey root(RegistryRoot::kLocalMachine, false);
    RegistryKey settings(RegistryRoot::kLocalMachine, false);
    if (RegistryKey::OpenRegistryKey(settings, root, kSettingsKeyName, kKeyRead)) {
      keep_watching =
          keep_watching && settings.GetBooleanValue(kProcessTavoSpoolFiles.name,
                                                    kProcessTavoSpoolFiles.fallback != 0);
    }

    if (keep_watching) {
      for (const DirectoryChange& change : changes) {
        const std::u16string_view name = change.name.view();
        switch (change.action) {
          case DirectoryChange::Action::kAdded:
            DispatchNotification(change);
            break;
          case DirectoryChange::Action::kRemoved:
          case DirectoryChange::Action::kRenamedOldName:
            ForgetName(name);
            break;
          case DirectoryChange::Action::kRenamedNewName:
            // A ticket that gets its name by a rename is not a new job, now or at a later look.
            if (IsTicketName(name)) {
              knownTickets[std::u16string(name)] = {IdentityOf(spoolDirectory, name), false};
            }
            break;
          default:
            break;
        }
      }
      // No changes: the system lost changes. What it did not tell, the directory shows.
      if (changes.empty()) StartMissedTickets();
      watch->Request();
    }
    settings.Close();
    idle_deadline = Clock::now() + idleTimeout;
  } while (keep_watching);
  // The request still outstanding is abandoned with the watch.
}

void CSpoolService::DispatchNotification(const DirectoryChange& change) {
  DispatchName(change.name.view());
}

void CSpoolService::DispatchName(std::u16string_view name, bool restarted) {
  SpoolPath path = spoolDirectory.Join(name);

  // The suffix test is made on the joined text as cut.
  if (!IsTicketName(path.view())) return;

  // A look at the directory after lost changes may have started this very file already.
  const auto identity = IdentityOf(spoolDirectory, name);
  KnownTicket& known = knownTickets[std::u16string(name)];
  if (known.started && identity && known.identity == identity) return;
  known = {identity, true};
  StartJob(std::move(path), restarted);
}

void CSpoolService::StartJob(SpoolPath ticketPath, bool restarted) {
  std::unique_ptr<JobThreadArgs> args;
  try {
    args = std::make_unique<JobThreadArgs>();
    // Room first: once the thread runs, keeping its block must not fail.
    jobThreads.reserve(jobThreads.size() + 1);
    jobArgs.reserve(jobArgs.size() + 1);
  } catch (const std::bad_alloc&) {
    Complain("out of memory: no job for " + ticketPath.text().ToFileName());
    return;  // this ticket is skipped; the watch goes on
  }
  args->ticketPath = std::move(ticketPath);
  args->deviceLock = deviceLock.get();
  args->journal = journal.get();
  args->restarted = restarted;

  // A thread that cannot start is kept as a null handle; the shutdown skips its wait.
  jobThreads.push_back(JobThread::Start(jobRoutine, args.get()));
  if (!jobThreads.back()) {
    Complain("cannot start a job thread for " + args->ticketPath.text().ToFileName());
  }
  const JobThreadArgs& started = *args;
  jobArgs.push_back(std::move(args));
  if (jobStarted) jobStarted(started.ticketPath.text());
}

void CSpoolService::ForgetName(std::u16string_view name) {
  knownTickets.erase(std::u16string(name));
}

void CSpoolService::RecoverTicketsPresent() {
  if (!journal->trouble().empty()) {
    Complain("journal " + journal->path().ToFileName() + " " + journal->trouble() +
             "; only what it proves is taken from it");
  }
  const SettingsKey settings;
  const RecoveryPolicy policy{settings.Boolean(kRestartInterruptedDeliveries),
                              settings.Long(kUnservedTicketMaxAgeSeconds)};
  const int64_t now = SecondsSince1970();

  struct Found {
    CKString name;
    std::optional<FileIdentity> identity;
    RecoveryDecision decision;
    uint64_t bytes = 0;  // what an earlier agent delivered
  };
  std::vector<Found> found;
  for (const CKString& name : spoolDirectory.ListTicketNames()) {
    const auto key = journal->KeyOf(name.view());
    if (!key) continue;  // gone again
    const auto entry = journal->Find(*key);
    Found ticket{
        name, IdentityOf(spoolDirectory, name.view()),
        DecideRecovery(journal->condition(), entry, now - key->lastWrite / 1000000000, policy),
        entry ? entry->bytes : 0};
    // The endings given now go into the journal with it.
    switch (ticket.decision.action) {
      case RecoveryAction::kLeaveAlone:
        journal->Note(*key, {SpoolJournal::State::kEnded, JobEnding::kAbandoned, 0});
        break;
      case RecoveryAction::kFailInterrupted:
        journal->Note(*key, {SpoolJournal::State::kEnded, JobEnding::kFailed, 0});
        break;
      case RecoveryAction::kEndDelivered:
        journal->Note(*key, {SpoolJournal::State::kEnded, JobEnding::kDelivered, entry->bytes});
        break;
      default:
        break;
    }
    found.push_back(std::move(ticket));
  }
  // The fresh journal is on the disk before any of it is acted on: an agent that dies now leaves
  // the next one the same account.
  journal->Rewrite();

  const bool keepFiles = settings.Boolean(kDoNotDeleteTavoSpoolFiles);
  for (const Found& ticket : found) {
    const RecoveryAction action = ticket.decision.action;
    if (action == RecoveryAction::kStart || action == RecoveryAction::kRestart) {
      DispatchName(ticket.name.view(), action == RecoveryAction::kRestart);
      continue;
    }
    // Noted, so that a later look at the directory does not take it for a new ticket.
    knownTickets[ticket.name.str()] = {ticket.identity, false};
    if (action == RecoveryAction::kLeaveAlone) {
      WriteJobLog(TicketLogEntry(spoolDirectory, ticket.name, JobEnding::kAbandoned,
                                 ticket.decision.cause, 0));
    } else if (action == RecoveryAction::kFailInterrupted ||
               action == RecoveryAction::kEndDelivered) {
      const bool delivered = action == RecoveryAction::kEndDelivered;
      JobLogEntry line = TicketLogEntry(spoolDirectory, ticket.name,
                                        delivered ? JobEnding::kDelivered : JobEnding::kFailed,
                                        ticket.decision.cause, ticket.bytes);
      line.recovered = delivered;
      if (ticket.decision.unconfirmed) line.confirmed = false;
      WriteJobLog(line);
      if (!keepFiles) spoolDirectory.DeleteJobFiles(ticket.name.view());
    }
  }
}

void CSpoolService::StartMissedTickets() {
  const std::vector<CKString> names = spoolDirectory.ListNames();
  // Names whose file went while changes were lost are forgotten, so the map holds only what the
  // directory holds.
  std::erase_if(knownTickets, [&names](const auto& entry) {
    return std::none_of(names.begin(), names.end(),
                        [&entry](const CKString& name) { return name.str() == entry.first; });
  });
  for (const CKString& name : names) {
    if (!IsTicketName(name.view())) continue;
    const auto identity = IdentityOf(spoolDirectory, name.view());
    if (!identity) continue;  // gone again
    const auto known = knownTickets.find(name.str());
    if (known != knownTickets.end() && known->second.identity == identity) continue;
    DispatchName(name.view());
  }
}

void CSpoolService::JoinFinishedJobs() {
  for (size_t i = 0; i < jobThreads.size();) {
    uint32_t exit_code = 0;
    if (GetExitCodeThread(jobThreads[i].get(), &exit_code) && exit_code == kStillActive) {
      ++i;
      continue;
    }
    // The routine has returned (or never ran): the thread is joined as its handle goes, and
    // only then its argument block, which the thread may use to its last instruction.
    jobThreads.erase(jobThreads.begin() + static_cast<std::ptrdiff_t>(i));
    jobArgs.erase(jobArgs.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

CSpoolService::~CSpoolService() {
  for (const auto& thread : jobThreads) {
    uint32_t exit_code = 0;
    while (GetExitCodeThread(thread.get(), &exit_code) && exit_code == kStillActive) {
      std::this_thread::sleep_for(kJobPollInterval);
    }
  }
  for (auto& args : jobArgs) args.reset();  // no job thread is left to use them

  ClearSpoolDirectory();

  deviceLock.reset();
  readyEvent.reset();
  directoryIdentityMutex.reset();
  instanceMutex.reset();  // last: a new agent may serve the directory from here on

  jobArgs.clear();
  jobThreads.clear();
}

void CSpoolService::ClearSpoolDirectory() {
  bool keep_files = false;
  try {
    RegistryKey root(RegistryRoot::kLocalMachine, false);
    const RegistryKey settings =
        RegistryKey::CreateRegistryKey(root, kSettingsKeyName, kKeyRead, false);
    keep_files = settings.GetBooleanValue(kDoNotClearTavoSpoolDirectory.name,
                                          kDoNotClearTavoSpoolDirectory.fallback != 0);
  } catch (const KalveraException&) {
    // No registry: clear, as with the default.
  }
  if (keep_files) return;

  // Every ticket about to go that never had an ending gets its line once it is gone; the line is
  // made first, while the ticket can still be read.
  std::vector<std::pair<CKString, JobLogEntry>> unserved;
  for (const CKString& name : spoolDirectory.ListTicketNames()) {
    const auto key = journal->KeyOf(name.view());
    if (!key || journal->HasEnding(*key)) continue;
    unserved.emplace_back(name,
                          TicketLogEntry(spoolDirectory, name, JobEnding::kAbandoned,
                                         "removed by the cleanup at shutdown, never served", 0));
  }

  // "*.TKT", then "*.PRN".
  for (const char16_t* suffix : kSpoolFileSuffixes) {
    char16_t pattern[kPatternUnits];
    CKString formatted;
    formatted.Format(u"*%s", suffix);
    CopyBounded(pattern, kPatternUnits, formatted.view());
    OperatingSystem::DeleteDirectory(spoolDirectory.text(), pattern);
  }

  for (const auto& [name, line] : unserved) {
    const auto path = spoolDirectory.PathOf(name.view());
    if (path && !SimpleFile::DoesFileExist(path->text())) WriteJobLog(line);
  }
}
