// AgentFiles: the files the agent will open for a job, checked by the backend as the agent's own
// user before it writes the job.
//
// The agent runs as an unprivileged user (agent_user.h). A file it cannot open would fail the job
// deep inside the agent, or worse, silently: a registry file it cannot read counts as missing, and
// every setting takes its default. Checked here, the job stops the queue at once with a line that
// names the file and the user, which no retry could mend:
//   - the agent program, which the user must be able to run;
//   - the registry file (KVSPL_REGISTRY), when it exists;
//   - the certificate authorities of KVSPL_CLOUD_CA_FILE, when set;
//   - for a cloud job, the machine key (KVSPL_CLOUD_KEY), which must exist;
//   - for a USB job, the printer's device node, when it exists (a printer that is off or
//     unplugged is the agent's to wait for), which the user must be able to write.
// The checks run in the process that has already become the agent's user, so they see exactly
// what the agent will see.

#ifndef KVSPL_CUPS_AGENT_FILES_H_
#define KVSPL_CUPS_AGENT_FILES_H_

#include <optional>
#include <string>

#include "cups/device_uri.h"

// The first file of `device`'s job that the agent (the program `agent_program`, run as the user
// `user_name`, this process's user) could not use, said in one line; nothing when all are usable.
std::optional<std::string> FindUnusableAgentFile(const QueueDevice& device,
                                                 const std::string& agent_program,
                                                 const std::string& user_name);

#endif  // KVSPL_CUPS_AGENT_FILES_H_
