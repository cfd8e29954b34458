#include "platform/system_log.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// The messages as a log daemon receives them. The daemon is a socket of the test's own at
// /dev/log, in a mount namespace of a child process that then writes the lines; what arrived
// goes to `received`, one message a line.
TEST(SystemLogTest, LinesReachTheLogWithIdentFacilityAndSeverity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/log";
  TempDir dir;
  const auto received = dir / "received";

  constexpr int kNoPrivateLog = 78;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int daemon = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (daemon < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 ||
        bind(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      _exit(kNoPrivateLog);
    }
    WriteSystemLog(SystemLogSeverity::kInfo, "job A.TKT ending=delivered 100% done");
    WriteSystemLog(SystemLogSeverity::kWarning, "job B.TKT ending=failed cause=\"%s%n\"");
    std::string messages;
    char buffer[4096];
    for (ssize_t got; (got = recv(daemon, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      messages.append(buffer, static_cast<size_t>(got));
      messages += '\n';
    }
    WriteFile(received, messages);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoPrivateLog) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // "<PRI>TIMESTAMP kvsplTU[PID]: TEXT", PRI being facility LOG_LPR (6) * 8 + severity.
  const std::string messages = ReadFile(received);
  const std::string ident = " kvsplTU[" + std::to_string(child) + "]: ";
  const size_t first = messages.find('\n');
  ASSERT_NE(first, std::string::npos) << messages;
  const std::string info = messages.substr(0, first);
  const std::string warning =
      messages.substr(first + 1, messages.find('\n', first + 1) - first - 1);
  EXPECT_TRUE(info.starts_with("<54>")) << info;  // LOG_INFO 6
  EXPECT_TRUE(info.ends_with(ident + "job A.TKT ending=delivered 100% done")) << info;
  EXPECT_TRUE(warning.starts_with("<52>")) << warning;  // LOG_WARNING 4
  // Directives in a line are text, never formatted.
  EXPECT_TRUE(warning.ends_with(ident + "job B.TKT ending=failed cause=\"%s%n\"")) << warning;
}

}  // namespace
}  // namespace kvspl::test
