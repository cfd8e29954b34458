// Test helpers: a temporary directory removed with everything in it, an environment variable
// set for one scope, and small file helpers.

#ifndef KVSPL_TESTS_SUPPORT_TEMP_DIR_H_
#define KVSPL_TESTS_SUPPORT_TEMP_DIR_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_TEMP_DIR_H_
