#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/stop_request.h"
#include "platform/win32/stop_port.h"

namespace {

std::atomic<bool> stop_requested{false};

// The ports of the open watches.
std::mutex ports_mutex;
std::vector<HANDLE> ports;

void WakePort(HANDLE port) {
  PostQueuedCompletionStatus(port, 0, kvspl::win32::kStopCompletionKey, nullptr);
}

BOOL WINAPI OnConsoleControl(DWORD control) { return kvspl::win32::HandleConsoleControl(control); }

}  // namespace

namespace kvspl::win32 {

void RegisterStopPort(HANDLE port) {
  std::lock_guard<std::mutex> hold(ports_mutex);
  ports.push_back(port);
  if (stop_requested.load()) WakePort(port);
}

void UnregisterStopPort(HANDLE port) {
  std::lock_guard<std::mutex> hold(ports_mutex);
  ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
}

BOOL HandleConsoleControl(DWORD control) {
  if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT && control != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> hold(ports_mutex);
    // A second request changes nothing: the shutdown under way is not interrupted.
    if (!stop_requested.exchange(true)) {
      for (HANDLE port : ports) WakePort(port);
    }
  }
  if (control == CTRL_CLOSE_EVENT) {
    // Returning would let the system end the process before the shutdown has run; the process
    // ends when main returns, which ends this thread too.
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace kvspl::win32

void InstallStopRequestHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

bool StopRequested() { return stop_requested.load(); }
