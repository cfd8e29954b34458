// kvspl: the command-line companion of the spool agent, for launchers, integrators and tests.

#include <CLI/CLI.hpp>

#include "tools/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"kvspl: companion tool of the kvsplTU print spool agent"};
  app.set_version_flag("--version", std::string("kvspl ") + KVSPL_VERSION);
  app.require_subcommand(1);

  int exit_code = 0;
  // One line per subcommand, in the order of tools/commands.h.
  kvspl::tools::AddSubmitCommand(app, exit_code);
  kvspl::tools::AddTicketCommand(app, exit_code);
  kvspl::tools::AddWaitReadyCommand(app, exit_code);
  kvspl::tools::AddConfigCommand(app, exit_code);
  kvspl::tools::AddSealTokenCommand(app, exit_code);

  CLI11_PARSE(app, argc, argv);
  return exit_code;
}
