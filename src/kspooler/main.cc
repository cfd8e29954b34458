// kvsplTU: the print spool agent. It serves the one spool directory named by its argument until
// that directory has been quiet for 60 s, "ProcessTavoSpoolFiles" is switched off, or a stop is
// requested; then it waits for its jobs, clears the directory and exits with 0. Only a crash ends
// it otherwise, with a non-zero exit code (agent_start.h).

#include <cstdio>
#include <cstring>

#include "base/ckstring.h"
#include "kspooler/agent_start.h"
#include "kspooler/spool_service.h"
#include "platform/program_arguments.h"

namespace {

constexpr const char* kUsage =
    "usage: kvsplTU SPOOL_DIR/\n"
    "\n"
    "Watches SPOOL_DIR for print jobs (a .TKT ticket beside its .PRN print file) and delivers\n"
    "them. The argument is taken as it stands, a missing trailing separator appended; one agent\n"
    "serves one directory text. The agent ends after 60 s without file-name changes, when the\n"
    "registry value ProcessTavoSpoolFiles is 0, or on SIGTERM or SIGINT (Ctrl-C on Windows); it\n"
    "then waits for its jobs and removes the *.TKT and *.PRN files left in the directory. The\n"
    "exit code is 0; only a crash ends it with another. Its journal in SPOOL_DIR\n"
    "(kvsplTU.journal) lets the next agent take up the jobs of one that was killed.\n"
    "\n"
    "  -h, --help this text\n"
    "  --version  the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kvsplTU %s\n", KVSPL_VERSION);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '\0') {
    // A launcher that gets this wrong learns it here; an empty text would name "/".
    std::fputs(kUsage, stderr);
    return 0;
  }

  // Before anything else: a signal that arrives during start-up still ends the watch at once.
  PrepareAgentProcess();

  // The same text names the instance, forms every ticket path and is cleared at shutdown, so the
  // separator is added before any of them sees it.
  CKString directory = ProgramArguments(argc, argv)[1];
  if (directory.IsEmpty()) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  if (directory.view().back() != PathSeparator()) directory += PathSeparator();
  {
    CSpoolService service(directory);
    service.WatchSpoolDirectory();
  }
  return 0;
}
