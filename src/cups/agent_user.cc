/*
 * Finds the account the agent is to run as and switches the process to it. FindAgentUser must come
 * first: as root it takes the name from cups-files.conf and looks up its ids and groups, otherwise
 * it describes the process as it is. BecomeAgentUser then applies that AgentUser. Both ask
 * RunsAsRoot, so for an unprivileged process the switch does nothing and succeeds.
 */
#include "cups/agent_user.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kDefaultServerRoot = "/etc/cups";
// CUPS's own default for `User`.
constexpr const char* kDefaultCupsUser = "lp";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The '\r' goes too, so a file with CRLF line ends yields "lp" and not "lp\r".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string ConfiguredCupsUser() {
  const char* root = std::getenv("CUPS_SERVERROOT");
  const std::string path =
      std::string(root != nullptr && *root != '\0' ? root : kDefaultServerRoot) +
      "/cups-files.conf";
  // A file that cannot be opened leaves the text empty, which ends in the default user, just as a
  // file without a User line does.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string user = CupsUserSetting(text.str());
  return user.empty() ? kDefaultCupsUser : user;
}

// The account `name` (or a number, as CUPS also accepts), with its groups.
std::optional<AgentUser> LookUp(const std::string& name, gid_t primary_group, std::string* error) {
  const passwd* entry = getpwnam(name.c_str());
  // A number is tried only after no account bears it as its name: "7" becomes uid 7 when getpwnam
  // finds nothing.
  if (entry == nullptr && !name.empty() &&
      name.find_first_not_of("0123456789") == std::string::npos) {
    entry = getpwuid(static_cast<uid_t>(std::strtoul(name.c_str(), nullptr, 10)));
  }
  if (entry == nullptr) {
    *error = "the user " + name + " (CUPS's User) does not exist";
    return std::nullopt;
  }
  AgentUser user;
  user.name = entry->pw_name;
  user.uid = entry->pw_uid;
  // Group 0 is root's, so it is never taken over from the caller; the account's own group stands
  // in.
  user.gid = primary_group != 0 ? primary_group : entry->pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When 32 entries are too few, getgrouplist returns -1 and puts the needed number in count, so
  // the second call has room. On success count is the number found, and the resize below cuts the
  // rest.
  if (getgrouplist(entry->pw_name, user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    getgrouplist(entry->pw_name, user.gid, groups.data(), &count);
  }
  groups.resize(static_cast<size_t>(count));
  user.groups = groups;
  // Tests the uid and not the name, so "0" or a second account with uid 0 is refused as well.
  if (user.uid == 0) {
    *error = "the user " + name + " (CUPS's User) is root, and the agent never runs as root";
    return std::nullopt;
  }
  return user;
}

}  // namespace

std::string CupsUserSetting(std::string_view text) {
  std::string user;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The length test makes line[4] readable below. A bare "User" is skipped and leaves an earlier
    // value standing.
    if (line.size() < 5 || line.front() == '#') continue;
    bool directive = true;
    for (size_t i = 0; i < 4; ++i) directive = directive && Lower(line[i]) == "user"[i];
    if (!directive || (line[4] != ' ' && line[4] != '\t')) continue;
    user = std::string(Trim(line.substr(5)));  // the last line counts, as in cupsd
  }
  return user;
}

bool RunsAsRoot() { return geteuid() == 0 || getuid() == 0; }

std::optional<AgentUser> FindAgentUser(std::string* error) {
  if (RunsAsRoot()) return LookUp(ConfiguredCupsUser(), getgid(), error);
  AgentUser user;
  const passwd* entry = getpwuid(geteuid());
  user.name = entry != nullptr ? entry->pw_name : std::to_string(geteuid());
  user.uid = geteuid();
  user.gid = getegid();
  return user;
}

bool BecomeAgentUser(const AgentUser& user, std::string* error) {
  if (!RunsAsRoot()) return true;
  auto fail = [&](const char* step) {
    *error =
        std::string("cannot become the user ") + user.name + " (" + step + "): " + strerror(errno);
    return false;
  };
  // The order matters: changing groups takes root's rights, which setresuid gives up, so the user
  // comes last.
  if (setgroups(user.groups.size(), user.groups.data()) != 0) return fail("setgroups");
  if (setresgid(user.gid, user.gid, user.gid) != 0) return fail("setresgid");
  if (setresuid(user.uid, user.uid, user.uid) != 0) return fail("setresuid");
  // Here setuid(0) has to fail. If it succeeds, errno tells nothing, so EPERM is set for the
  // message.
  if (setuid(0) == 0 || geteuid() == 0 || getuid() == 0) {
    errno = EPERM;
    return fail("root could be regained");
  }
  return true;
}
