/*
 * Joins a relative path, with a slash, onto a directory that is fixed at compile time.
 */
#include "support/build_paths.h"

namespace kvspl::test {

std::string BinaryPath(std::string_view relative) {
  return std::string(KVSPL_BINARY_DIR) + "/" + std::string(relative);
}

std::string FixturePath(std::string_view relative) {
  return std::string(KVSPL_FIXTURE_DIR) + "/" + std::string(relative);
}

}  // namespace kvspl::test
