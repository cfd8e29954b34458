#include <fstream>
#include <iterator>
#include <string>

#include "platform/process_status.h"

bool IsProcessRunning(long pid) {
  if (pid <= 0) return false;
  // /proc rather than kill(pid, 0): an ended child that its parent (a shell, say) has not reaped
  // yet still answers to signals, but its state there is Z.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // "PID (COMMAND) STATE ...": the command may hold blanks and parentheses, the last ')' ends it.
  const size_t end_of_command = line.rfind(')');
  if (end_of_command == std::string::npos || end_of_command + 2 >= line.size()) return false;
  const char state = line[end_of_command + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

std::optional<std::vector<std::string>> ProcessArguments(long pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (text.empty()) return std::nullopt;  // an ended process, or a kernel thread
  std::vector<std::string> arguments;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

std::string PathAsSeenByProcess(long pid, const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return "/proc/" + std::to_string(pid) + "/cwd/" + path;
}
