/*
 * Converts the argument vector, program name included, and supplies the path separator.
 */
#include "platform/program_arguments.h"

std::vector<CKString> ProgramArguments(int argc, char** argv) {
  std::vector<CKString> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(CKString::FromFileName(argv[i]));
  return arguments;
}

char16_t PathSeparator() { return u'/'; }
