#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/message_box.h"

extern char** environ;

namespace {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Runs `argv` (argv[0] found on PATH unless it holds a '/') without a shell and waits until it
// has ended, so no zombie is left behind. False when the program could not be started.
bool RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Everything the agent opens is close-on-exec; this makes sure that no descriptor a library
  // left inheritable (a printer's socket, a spool file) reaches the program either.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The program starts with the signal defaults, whatever the agent blocks or ignores on the
  // calling thread (SIGPIPE, for one), so it can be ended like any other program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// zenity reads its --text as Pango markup after undoing backslash escapes.
std::string EscapeForZenity(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

void ShowMessageBox(const CKString& text, const CKString& caption, uint32_t style) {
  const std::string caption_utf8 = caption.ToUtf8();
  const std::string text_utf8 = text.ToUtf8();

  const std::string program = EnvironmentValue("KVSPL_MESSAGE_PROGRAM");
  if (!program.empty()) {
    if (!RunAndWait({program, caption_utf8, text_utf8, std::to_string(style)})) {
      WriteMessageToStandardError(caption, text);
    }
    return;
  }
  if (!EnvironmentValue("DISPLAY").empty() || !EnvironmentValue("WAYLAND_DISPLAY").empty()) {
    if (RunAndWait({"zenity", "--info", "--title=" + caption_utf8,
                    "--text=" + EscapeForZenity(text_utf8)})) {
      return;
    }
  }
  WriteMessageToStandardError(caption, text);
}
