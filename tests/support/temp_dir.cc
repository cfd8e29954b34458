/*
 * Provides scoped directories and environment variables along with small file helpers. TempDir and
 * ScopedEnv do their work in the constructor and undo it in the destructor, so nested scopes
 * unwind in reverse order. WriteFile and ReadFile throw on failure instead of returning a status,
 * which lets a test use them without checks.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kvspl::test {

TempDir::TempDir() {
  // create_directory fails on a name that exists, so two tests never share a directory.
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "kvspl-test-" << std::hex << entropy() << entropy();
    const std::filesystem::path candidate = std::filesystem::temp_directory_path() / name.str();
    // False means that the name was taken, and another is tried; other failures throw from here.
    if (std::filesystem::create_directory(candidate)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  // Copied before the change, since setting the variable may invalidate getenv's pointer. A
  // variable that was unset leaves saved_ empty, so the destructor removes it again rather than
  // setting it to an empty text.
  if (const char* old = std::getenv(name.c_str())) saved_ = old;
  SetEnvironment(name, value);
}

ScopedEnv::~ScopedEnv() { SetEnvironment(name_, saved_); }

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ListDir(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets tests compare the whole list.
  std::sort(names.begin(), names.end());
  return names;
}

CKString Path(const std::filesystem::path& path) { return CKString::FromUtf8(path.string()); }

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  // Keeps the low 8 bits of each 32-bit number. The standard fixes the mt19937 sequence, so a seed
  // gives the same bytes on every platform.
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

}  // namespace kvspl::test
