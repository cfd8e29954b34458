#include "support/wine.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

std::filesystem::path FindWindowsBuild() {
  const char* dir = std::getenv("KVSPL_E2E_WINDOWS_BUILD");
  if (dir == nullptr || *dir == '\0') return {};
  return std::filesystem::absolute(dir).lexically_normal();
}

std::filesystem::path Prefix() {
  const char* prefix = std::getenv("KVSPL_E2E_WINEPREFIX");
  if (prefix != nullptr && *prefix != '\0') return std::filesystem::absolute(prefix);
  return WindowsBuildDir() / "e2e-wineprefix";
}

// Single quotes for the shell; the paths are our own.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

bool UnderWine() { return !WindowsBuildDir().empty(); }

const std::filesystem::path& WindowsBuildDir() {
  static const std::filesystem::path dir = FindWindowsBuild();
  return dir;
}

std::string WineLoader() {
  const char* loader = std::getenv("KVSPL_E2E_WINE64");
  return loader != nullptr && *loader != '\0' ? loader : "/usr/lib/wine/wine64";
}

void PrepareWine() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::filesystem::path prefix = Prefix();
    std::filesystem::create_directories(prefix);
    SetEnvironment("WINEPREFIX", prefix.string());
    SetEnvironment("WINEDEBUG", "-all");
    // No Mono or Gecko installer when the prefix is made: the agent needs neither.
    SetEnvironment("WINEDLLOVERRIDES", "mscoree,mshtml=");
    // The server is started detached first, with no descriptor of ours: a server started by the
    // first Wine program would inherit the test's output pipes and keep them open. An already
    // running server makes `wineserver -p` return at once; `cmd /c exit` makes the prefix the
    // first time and is quick afterwards. What Wine says goes to a file, never a pipe: the first
    // program of a new prefix, given a pipe, has hung for many minutes. On a busy machine a start
    // has been seen to fail at once, once in a long run, with the next test starting fine: a few
    // tries, and the last one's words in the failure.
    const std::filesystem::path said = prefix / "kvspl-test-start.log";
    const std::string command = "wineserver -p </dev/null >/dev/null 2>&1; " +
                                Quoted(WineLoader()) + " cmd /c exit </dev/null >" +
                                Quoted(said.string()) + " 2>&1";
    int status = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
      status = std::system(command.c_str());
      if (status == 0) return;
    }
    std::ifstream file(said);
    const std::string words((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    throw std::runtime_error("cannot start Wine in " + prefix.string() + " (status " +
                             std::to_string(status) + "): " + words.substr(0, 500));
  });
}

std::vector<std::string> WithWineLoader(std::vector<std::string> argv) {
  if (argv.empty() || !argv[0].ends_with(".exe")) return argv;
  PrepareWine();
  for (size_t i = 1; i < argv.size(); ++i) argv[i] = WindowsArgument(argv[i]);
  argv.insert(argv.begin(), WineLoader());
  return argv;
}

std::string WindowsArgument(const std::string& argument) {
  if (argument.size() < 2 || argument[0] != '/') return argument;
  const std::string top = argument.substr(0, argument.find('/', 1));
  std::error_code error;
  return std::filesystem::is_directory(top, error) ? WindowsPath(argument) : argument;
}

std::string WindowsPath(const std::string& linux_path) {
  if (linux_path.empty() || linux_path[0] != '/') return linux_path;
  std::string path = "Z:" + linux_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

bool RunWineProgram(const std::vector<std::string>& arguments, std::string* output) {
  PrepareWine();
  std::vector<std::string> argv = {WineLoader()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProgramResult result = RunProgram(argv);
  if (output != nullptr) *output = result.out + result.err;
  return result.exit_code == 0;
}

}  // namespace kvspl::test
