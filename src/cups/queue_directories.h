// QueueDirectories: where a queue's agent lives under the state directory, and the making of it.
//
//   STATE/               KVSPL_CUPS_STATE_DIR, default /var/spool/kvspl
//   STATE/QUEUE/         the queue's spool directory, which the agent watches
//   STATE/QUEUE.objects/ the agent's object directory (its instance mutex and ready event)
//   STATE/QUEUE.log      the agent's standard output and error
//   STATE/QUEUE.snmp-silent  there while the queue's printer is remembered as not answering
//                        over SNMP (printer_report.h)
//
// The state directory's parent is the administrator's (/var/spool), so only root may make it:
// MakeStateDirectory runs before the backend leaves root and gives it to the agent's user.
// Every directory is then checked, or made, as that user: its own, 0700, writable by nobody
// else, since the tickets in it carry the users' sealed sign-ins.

#ifndef KVSPL_CUPS_QUEUE_DIRECTORIES_H_
#define KVSPL_CUPS_QUEUE_DIRECTORIES_H_

#include <string>

#include "cups/agent_launcher.h"
#include "cups/agent_user.h"

// KVSPL_CUPS_STATE_DIR, else /var/spool/kvspl.
std::string StateDirectory();

// As root: makes the state directory `path` for `user` when it is missing. False, with the
// reason in `error`, when it cannot be made or given away.
bool MakeStateDirectory(const std::string& path, const AgentUser& user, std::string* error);

// The file that remembers `queue`'s printer as silent over SNMP.
std::string SnmpSilentFile(const std::string& state_dir, const std::string& queue);

// The agent of `queue` under `state_dir`, run from `program`.
AgentPlace QueuePlace(const std::string& state_dir, const std::string& queue,
                      const std::string& program);

// As the agent's user `user_name`: the state directory and the queue's spool and object
// directories, made where missing, each this user's alone. False, with the reason in `error`,
// for the first that is refused.
bool EnsureQueueDirectories(const std::string& state_dir, const AgentPlace& place,
                            const std::string& user_name, std::string* error);

#endif  // KVSPL_CUPS_QUEUE_DIRECTORIES_H_
