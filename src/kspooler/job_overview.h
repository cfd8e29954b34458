// JobOverview: every job a spool directory holds and where it stands, as the directory's journal
// (spool_journal.h) and its files show it: "where is my job?" answered for a person (kvspl jobs).
//
// It only looks. It reads the journal as the next agent would, without writing it, and the
// names, sizes and times of the directory's files; it opens no spool file, so a running agent's
// in-use tests, its reads and its journal's appends and rewrites go on as if nobody looked. A
// journal being appended to may end in half a record; the look is then taken again (the agent
// writes a record at once), and a rewrite renames a whole new journal over the old one.
//
// The states, in the order a job goes through them:
//
//   waiting for the driver   no record of the job yet, and its print file is missing or holds at
//                            most one byte: the driver has not written it
//   waiting for the device   no record yet, and its print file holds data: the job waits its turn
//                            for the device (another job holds it) or is held (paused in the
//                            spooler)
//   delivering               its delivery began; dataDelivered once every byte is at the device
//   awaiting the printer     every byte is at the printer, whose word on the job is to come
//                            (pjl_confirmation.h); since when
//   ended                    its ending, and when (when the agent that ended it recorded it)
//
// Besides the tickets in the directory, the jobs the journal still holds whose files are gone
// (ended ones, mostly: a journal keeps them until its next rewrite) are listed too. A ticket with
// no record in a journal that is missing, damaged or another directory's is one the next agent
// would leave alone (job_recovery.h); the condition tells.

#ifndef KVSPL_KSPOOLER_JOB_OVERVIEW_H_
#define KVSPL_KSPOOLER_JOB_OVERVIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ckstring.h"
#include "kspooler/job_log.h"
#include "kspooler/spool_journal.h"

enum class JobState {
  kWaitingForDriver,
  kWaitingForDevice,
  kDelivering,
  kAwaitingPrinter,
  kEnded,
};

struct JobView {
  CKString ticket;  // the ticket's file name
  JobState state = JobState::kWaitingForDriver;
  bool ticketPresent = true;              // false: the journal's record of a job whose files went
  bool dataDelivered = false;             // kDelivering: every byte is at the device or service
  JobEnding ending = JobEnding::kFailed;  // kEnded
  uint64_t bytes = 0;                     // delivered, as the journal records them
  int64_t time = 0;  // kAwaitingPrinter: since; kEnded: when; ns since 1970 UTC, 0: not known
};

struct JobOverview {
  SpoolJournal::Condition condition = SpoolJournal::Condition::kMissing;
  std::string trouble;        // what is wrong with the journal, in words (spool_journal.h)
  std::vector<JobView> jobs;  // in the order of their tickets' names; a job with files first
};

// The jobs of the spool directory `directory` (the directory text, ending with its separator).
JobOverview LookAtJobs(const CKString& directory);

// "waiting-for-driver", "waiting-for-device", "delivering", "awaiting-printer", "ended".
std::string_view JobStateName(JobState state);
// "intact", "missing", "damaged", "foreign", "disabled".
std::string_view JournalConditionName(SpoolJournal::Condition condition);

#endif  // KVSPL_KSPOOLER_JOB_OVERVIEW_H_
