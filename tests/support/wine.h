// Wine mode of the e2e suite: the same tests against the Windows build of the agent, run by Wine.
//
//   KVSPL_E2E_WINDOWS_BUILD=build/windows ctest --test-dir build/debug -L e2e -j1
//
// The suite stays a Linux program: its printers, FIFO devices, cloud service and message program
// are Linux processes and files, and only the programs under test (kvsplTU.exe, kvspl.exe) run
// under Wine. In this mode AgentPath() and KvsplPath() name the .exe files, and every child
// process whose program is an .exe is started through the 64-bit Wine loader.
//
// The Wine prefix is KVSPL_E2E_WINEPREFIX, or <windows build>/e2e-wineprefix. The first use in a
// test process makes the prefix (once: that takes a while) and starts its server, persistent and
// detached from the test's output, so that each Wine program starts quickly and no Wine helper
// holds a test's pipes open. The server outlives the test process; whoever runs the suite stops
// it (`WINEPREFIX=... wineserver -k`). The test process's own environment gets WINEPREFIX,
// WINEDEBUG=-all and WINEDLLOVERRIDES, so every Wine program of the test uses that prefix.
//
// One prefix is one Windows machine: its named objects (the ready event, the instance mutexes)
// and its registry are shared by every agent in it, so tests in Wine mode run one at a time.

#ifndef KVSPL_TESTS_SUPPORT_WINE_H_
#define KVSPL_TESTS_SUPPORT_WINE_H_

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvspl::test {

// Whether the suite tests the Windows build (KVSPL_E2E_WINDOWS_BUILD is set and not empty).
bool UnderWine();
// The Windows build directory (absolute); empty when not UnderWine().
const std::filesystem::path& WindowsBuildDir();
// The 64-bit Wine loader.
std::string WineLoader();

// Makes the prefix and starts its server, once per process. Throws when Wine cannot start.
void PrepareWine();

// `argv` as it is started: a program ending in ".exe" runs through the Wine loader (after
// PrepareWine), its arguments passed through WindowsArgument; anything else is started as it is.
std::vector<std::string> WithWineLoader(std::vector<std::string> argv);

// An argument for a Windows program: an absolute Linux path (one whose first directory exists,
// "/tmp/...") becomes its Windows path, because a Windows program reads "/name" as an option
// (CLI11 takes Windows-style options there) or as a path on its current drive. Anything else is
// returned as it is.
std::string WindowsArgument(const std::string& argument);

// How a Windows program names an absolute Linux path: Wine's drive Z: is the root directory.
// "/tmp/a/b" becomes "Z:\tmp\a\b"; a trailing '/' becomes a trailing '\'. Text that is not an
// absolute path is returned as it is.
std::string WindowsPath(const std::string& linux_path);

// Runs a Wine program of the prefix (regedit, reg, ...) to its end: true when it exited 0.
bool RunWineProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);

}  // namespace kvspl::test

// Skips the current test in Wine mode, saying why it cannot run there. A statement in a test's
// body (it returns from it).
#define KVSPL_SKIP_UNDER_WINE(reason)                                   \
  do {                                                                  \
    if (::kvspl::test::UnderWine()) GTEST_SKIP() << "Wine: " << reason; \
  } while (false)

#endif  // KVSPL_TESTS_SUPPORT_WINE_H_
