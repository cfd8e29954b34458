// Where the build put the programs under test, and where the tests' fixtures lie.
//
// CMake gives the two directories to build_paths.cc alone. Every other test source is then the
// same in any checkout of a commit, so a compiler cache serves a fresh clone (CI's) with what an
// earlier build elsewhere compiled.

#ifndef KVSPL_TESTS_SUPPORT_BUILD_PATHS_H_
#define KVSPL_TESTS_SUPPORT_BUILD_PATHS_H_

#include <string>
#include <string_view>

namespace kvspl::test {

// `relative` below the build directory of this preset, e.g. "src/tools/kvspl".
std::string BinaryPath(std::string_view relative);
// `relative` below tests/fixtures, e.g. "tickets/short_v01.TKT".
std::string FixturePath(std::string_view relative);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_BUILD_PATHS_H_
