// JobRecovery: what the agent does, when it starts, with each ticket it finds in its spool
// directory, and the job-log line of a ticket that ends without a job thread.
//
// The rules, from what the journal (spool_journal.h) can prove:
//
//   journal says           journal intact            journal damaged         no journal (or
//                                                                            another directory's)
//   ended                  nothing: never again      nothing                 -
//   data delivered, no     ended as delivered now    the same                -
//   ending                 (recovered=1), its files
//                          going as a delivered
//                          job's do
//   awaiting the printer   the same, unconfirmed     the same                -
//                          (confirmed=0)
//   delivery started       delivered again from      left alone: the lost    -
//                          its start (restarted=1),  part may hold its
//                          or failed when            ending
//                          "RestartInterruptedDeliveries" is false
//   nothing                a new job, if written     left alone              left alone
//                          within "UnservedTicket-
//                          MaxAgeSeconds"; else
//                          left alone
//
// "Left alone" is the ending abandoned: the job gets its log line and its journal entry now, so
// that no later agent serves it either, and its files stay for the cleanup at shutdown. Nothing
// that may have printed is ever sent again, and a directory forgotten for days is never printed
// in a flood.

#ifndef KVSPL_KSPOOLER_JOB_RECOVERY_H_
#define KVSPL_KSPOOLER_JOB_RECOVERY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/ckstring.h"
#include "kspooler/job_log.h"
#include "kspooler/spool_directory.h"
#include "kspooler/spool_journal.h"

enum class RecoveryAction {
  kNothing,          // ended earlier: no job, no line
  kStart,            // a new job
  kRestart,          // a job again, from its start; its line says restarted=1
  kFailInterrupted,  // ended as failed now; its files go as a failed delivery's do
  kEndDelivered,     // its data had all reached the device: ended as delivered now, its line
                     // says recovered=1, and its files go as a delivered job's do
  kLeaveAlone,       // ended as abandoned now; its files stay
};

struct RecoveryDecision {
  RecoveryAction action = RecoveryAction::kNothing;
  std::string cause;  // for the log line of the endings given now
  // kEndDelivered of a job whose printer's word was awaited: its line says confirmed=0.
  bool unconfirmed = false;
};

struct RecoveryPolicy {
  bool restartInterrupted = true;
  int32_t maxAgeSeconds = 86400;  // 0 or negative: no limit
};

// The decision for one ticket: `entry` is what the journal holds for it, `ageSeconds` the time
// since the ticket file was last written.
RecoveryDecision DecideRecovery(SpoolJournal::Condition condition,
                                const std::optional<SpoolJournal::Entry>& entry, int64_t ageSeconds,
                                const RecoveryPolicy& policy);

// The log line of the ticket `name` in `directory` for an ending given without a job thread (at
// start, or by the cleanup): the ticket is read for its printer, port and destination, as far as
// it can be read. WriteJobLog (job_log.h) writes it.
JobLogEntry TicketLogEntry(const SpoolDirectory& directory, const CKString& name, JobEnding ending,
                           const std::string& cause, uint64_t bytes);

#endif  // KVSPL_KSPOOLER_JOB_RECOVERY_H_
