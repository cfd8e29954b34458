// kvspl: the command-line companion of the spool agent, for launchers, integrators and tests.
//
// Exit status: what the subcommand says (0 done, 1 failed, unless its help says otherwise), and 2
// for a command line that cannot be used. Every error is one line on standard error that starts
// with "kvspl: ", so that a launcher's log shows whose message it is. A crash ends it with another
// non-zero code (platform/fault_exit.h).

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/ckstring.h"
#include "platform/fault_exit.h"
#include "platform/program_arguments.h"
#include "tools/commands.h"

namespace {

constexpr int kUsageError = 2;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kvspl: %s (see kvspl --help)\n", message.c_str());
  return kUsageError;
}

bool IsSubcommand(CLI::App& app, const std::string& name) {
  try {
    app.get_subcommand(name);
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** raw_argv) {
  InstallFaultExit();
  // The arguments as UTF-8 (on Linux their bytes as given), whatever the system's code page.
  std::vector<std::string> arguments;
  for (const CKString& argument : ProgramArguments(argc, raw_argv)) {
    arguments.push_back(argument.ToFileName());
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  char** argv = pointers.data();

  CLI::App app{"kvspl: companion tool of the kvsplTU print spool agent"};
  app.set_version_flag("--version", std::string("kvspl ") + KVSPL_VERSION);
  app.require_subcommand(0, 1);
  // Options are --name everywhere: on Windows "/x" is a path, never an option.
  app.allow_windows_style_options(false);

  int exit_code = 0;
  // One line per subcommand, in the order of tools/commands.h.
  kvspl::tools::AddSubmitCommand(app, exit_code);
  kvspl::tools::AddTicketCommand(app, exit_code);
  kvspl::tools::AddWaitReadyCommand(app, exit_code);
  kvspl::tools::AddConfigCommand(app, exit_code);
  kvspl::tools::AddSealTokenCommand(app, exit_code);
  kvspl::tools::AddPrinterStatusCommand(app, exit_code);
  kvspl::tools::AddJobsCommand(app, exit_code);

  // A word where the subcommand belongs that names none is the likeliest slip; CLI11 would call it
  // an unexpected extra argument.
  if (argc >= 2 && argv[1][0] != '-' && !IsSubcommand(app, argv[1])) {
    return UsageError(std::string("unknown subcommand '") + argv[1] + "'");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are "errors" that end parsing with status 0; CLI11 prints them.
    if (error.get_exit_code() == 0) return app.exit(error);
    return UsageError(error.what());
  }
  if (app.get_subcommands().empty()) {
    return UsageError(
        "a subcommand is required: submit, ticket, wait-ready, config, seal-token, jobs or "
        "printer-status");
  }
  return exit_code;
}
