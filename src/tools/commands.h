// The subcommands of kvspl, one file each (cmd_<name>.cc). Each Add*Command registers its
// subcommand on the tool's command line, with its options and the code that runs it; the code
// stores the process's exit status in `exit_code`.

#ifndef KVSPL_TOOLS_COMMANDS_H_
#define KVSPL_TOOLS_COMMANDS_H_

#include <string>

#include <CLI/CLI.hpp>

#include "kspooler/spool_directory.h"

namespace kvspl::tools {

// One line per subcommand, in the order `kvspl --help` lists them.
void AddSubmitCommand(CLI::App& app, int& exit_code);
void AddTicketCommand(CLI::App& app, int& exit_code);
void AddWaitReadyCommand(CLI::App& app, int& exit_code);
void AddConfigCommand(CLI::App& app, int& exit_code);
void AddSealTokenCommand(CLI::App& app, int& exit_code);
void AddPrinterStatusCommand(CLI::App& app, int& exit_code);
void AddJobsCommand(CLI::App& app, int& exit_code);

// A check for options that count seconds or bytes: a number, zero or more. CLI11's own
// NonNegativeNumber names the largest double in its message.
const CLI::Validator& NotNegative();

// `text` as it stands, but with control characters escaped (\xHH), so that what a file holds
// or a file's name can neither break the output's lines nor drive the terminal.
std::string Printable(const std::string& text);

// A spool directory given on the command line, its separator added when missing ('/' serves on
// Windows too).
SpoolDirectory SpoolDirectoryArgument(const std::string& dir);

}  // namespace kvspl::tools

#endif  // KVSPL_TOOLS_COMMANDS_H_
