/*
 * Decides from the journal what becomes of a ticket found at start, and builds the log entry for
 * an ending given without a job thread. A usable journal entry settles the matter by itself;
 * without one the journal's condition does, and the ticket's age counts only when the journal is
 * intact. DecideRecovery just computes its answer, so carrying it out is left to the caller.
 */
#include "kspooler/job_recovery.h"

#include "kspooler/job_ticket.h"

namespace {

RecoveryDecision LeaveAlone(std::string cause) {
  return {RecoveryAction::kLeaveAlone, "left alone at start: " + std::move(cause)};
}

}  // namespace

RecoveryDecision DecideRecovery(SpoolJournal::Condition condition,
                                const std::optional<SpoolJournal::Entry>& entry, int64_t ageSeconds,
                                const RecoveryPolicy& policy) {
  using Condition = SpoolJournal::Condition;
  using State = SpoolJournal::State;
  // Only an intact or damaged journal has entries; the records before damage hold.
  if (entry && (condition == Condition::kIntact || condition == Condition::kDamaged)) {
    // Each state returns, so age plays no part here: with restartInterrupted set, a started job in
    // an intact journal restarts even when older than maxAgeSeconds.
    switch (entry->state) {
      case State::kEnded:
        return {RecoveryAction::kNothing, {}};
      case State::kDataDelivered:
        // Whatever a lost part of a damaged journal said after it, the device has every byte.
        return {RecoveryAction::kEndDelivered, {}};
      case State::kAwaitingPrinter:
        // The printer's word, if it came, went with the agent.
        return {RecoveryAction::kEndDelivered, {}, true};
      case State::kStarted:
        if (condition == Condition::kDamaged) {
          return LeaveAlone(
              "its delivery had begun, and the damaged journal cannot tell whether "
              "it ended");
        }
        if (!policy.restartInterrupted) {
          return {RecoveryAction::kFailInterrupted,
                  "delivery cut off when the agent ended; not restarted "
                  "(RestartInterruptedDeliveries is 0)"};
        }
        return {RecoveryAction::kRestart, {}};
    }
  }
  switch (condition) {
    case Condition::kIntact:
      // The limit itself still passes: with 86400, a ticket 86400 s old starts and one of 86401 s
      // is left alone. A negative age starts too.
      if (policy.maxAgeSeconds > 0 && ageSeconds > policy.maxAgeSeconds) {
        return LeaveAlone("never served, written " + std::to_string(ageSeconds) +
                          " s ago (more than UnservedTicketMaxAgeSeconds, " +
                          std::to_string(policy.maxAgeSeconds) + ")");
      }
      return {RecoveryAction::kStart, {}};
    case Condition::kDamaged:
      return LeaveAlone("the damaged journal cannot tell whether it was printed");
    case Condition::kForeign:
      return LeaveAlone("the journal is another directory's, so it may have been printed");
    case Condition::kMissing:
    case Condition::kDisabled:
      break;
  }
  return LeaveAlone("no journal, so it may have been printed");
}

JobLogEntry TicketLogEntry(const SpoolDirectory& directory, const CKString& name, JobEnding ending,
                           const std::string& cause, uint64_t bytes) {
  JobLogEntry entry;
  entry.ticketName = name.ToUtf8();
  entry.ending = ending;
  entry.cause = cause;
  entry.bytes = bytes;
  const auto path = directory.PathOf(name.view());
  CJobTicketFile ticket;
  // After a failed read the record is zeroed or still fresh and describes no job, so the entry
  // then keeps just the values passed in.
  if (path && ticket.Read(path->c_str()) == CJobTicketFile::kReadOk &&
      ticket.GetJobTicket() != nullptr) {
    DescribeTicket(*ticket.GetJobTicket(), entry);
  }
  return entry;
}
