// Test helpers: a temporary directory removed with everything in it, an environment variable
// set for one scope, and small file helpers.

#ifndef KVSPL_TESTS_SUPPORT_TEMP_DIR_H_
#define KVSPL_TESTS_SUPPORT_TEMP_DIR_H_

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/ckstring.h"

namespace kvspl::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The directory as text with a trailing '/', the form the agent is started with.
  std::string slashed() const { return path_.string() + "/"; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
// Sets the environment variable `name` to `value`, or removes it when there is none.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);

class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// The names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::filesystem::path& path);

// A path as the agent's own code takes it.
CKString Path(const std::filesystem::path& path);

// `size` pseudo-random bytes, the same for the same seed: no stretch of them repeats, so an
// offset error or a chunk sent twice shows.
std::string RandomBytes(size_t size, uint32_t seed);

// Gives up, for the calling thread only, the effective capabilities `caps` (CAP_... numbers).
// False when that failed.
bool DropCapabilities(std::initializer_list<int> caps);

// Gives up, for the calling thread only, the capabilities that let root open any file, so that a
// file with mode 000 cannot be opened even when the tests run as root. False when that failed.
bool DropFileAccessOverride();

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_TEMP_DIR_H_
