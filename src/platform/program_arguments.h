// The program's command line and how paths are spelt on this system.
//
// ProgramArguments gives every argument (the program's name first) without loss: on Linux the
// bytes of argv, since a file name may be any bytes (CKString::FromFileName); on Windows the
// UTF-16 command line (GetCommandLineW), so a spool directory in any script arrives intact
// whatever the ANSI code page.

#ifndef KVSPL_PLATFORM_PROGRAM_ARGUMENTS_H_
#define KVSPL_PLATFORM_PROGRAM_ARGUMENTS_H_

#include <vector>

#include "base/ckstring.h"

std::vector<CKString> ProgramArguments(int argc, char** argv);

// The separator that ends a directory text: '/' on Linux, '\\' on Windows.
char16_t PathSeparator();

#endif  // KVSPL_PLATFORM_PROGRAM_ARGUMENTS_H_
