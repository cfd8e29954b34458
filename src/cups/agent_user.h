// AgentUser: the unprivileged account under which the backend runs the agent, and the switch to
// it.
//
// cupsd runs a backend that only root may run as root. The backend keeps root only for what
// needs it (reading the cloud user's trailer file, which only root may read, opening the job's
// data and making the state directory) and then becomes, for good, the account CUPS itself uses
// for its unprivileged work: the `User` of cups-files.conf in CUPS_SERVERROOT (default /etc/cups;
// without that line, lp). Its primary group is the one cupsd started the backend with (CUPS's
// `Group`), else the user's own; its other groups are the user's groups in /etc/group, which on
// Debian give the lp group that owns /dev/usb/lp*. Everything after the switch, the agent
// included, runs as that user: the agent talks to the network and parses what comes back, and
// need not do so as root. A `User` that is root is refused.
//
// A backend that cupsd already runs as an unprivileged user (a mode that lets others run it)
// stays as it is, and so does its agent.

#ifndef KVSPL_CUPS_AGENT_USER_H_
#define KVSPL_CUPS_AGENT_USER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AgentUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The value of the `User` line of a cups-files.conf text; empty when it has none.
std::string CupsUserSetting(std::string_view cups_files_conf);

// The account the agent is to run as: the CUPS User when this process is root, else this
// process's own user. Nothing, with the reason in `error`, when the account is unknown or root.
std::optional<AgentUser> FindAgentUser(std::string* error);

// Whether this process runs as root and so has to switch before it starts the agent.
bool RunsAsRoot();

// Becomes `user` for good: groups, group and user, real and effective. False, with the reason in
// `error`, when a step fails or root could be regained afterwards.
bool BecomeAgentUser(const AgentUser& user, std::string* error);

#endif  // KVSPL_CUPS_AGENT_USER_H_
