// JobFiles: the two files the backend writes into the queue's spool directory for one job, as a
// printer driver does: the ticket CUPS<job id>-<8 hex digits>.TKT, written and closed first, then
// the print file of the same name with .PRN, which the agent follows while it grows.
//
// The random part keeps a new attempt of a CUPS job apart from files an earlier attempt left.
// cupsd runs a job's backend once at a time, so such files are from an attempt that is over (its
// backend was stopped with the machine, or killed); RemoveEarlierAttempts removes them while no
// agent runs, since the next agent would otherwise take them up from its journal and print the
// job once more besides this run's copy.

#ifndef KVSPL_CUPS_JOB_FILES_H_
#define KVSPL_CUPS_JOB_FILES_H_

#include <optional>
#include <string>

#include "kspooler/job_ticket_writer.h"

struct JobFiles {
  std::string ticketName;  // without its directory, as the agent's log names it
  std::string ticket;
  std::string print;

  // Fresh names for CUPS job `job_id` in `spool_dir` (ending with '/'); none when the directory
  // is too long for the agent to name them whole (spool_directory.h).
  static std::optional<JobFiles> ForJob(const std::string& spool_dir, const std::string& job_id);

  // Removes both, on cancel or when the agent is gone.
  void Remove() const;
  bool TicketExists() const;
};

// Writes and closes the ticket `fields` at `files.ticket`, then wipes the ticket's bytes and the
// trailer in `fields` from memory: the sealed sign-in lives on only in the ticket, in a directory
// of the agent's user alone. False when it could not be written (nothing is left behind).
bool WriteTicket(const JobFiles& files, JobTicketFields& fields);

// Removes the files an earlier run of CUPS job `job_id` left in `spool_dir`, saying so.
void RemoveEarlierAttempts(const std::string& spool_dir, const std::string& job_id);

#endif  // KVSPL_CUPS_JOB_FILES_H_
