#include "cups/job_cancel.h"

#include <signal.h>

namespace {

volatile sig_atomic_t cancelled = 0;

void OnTerminate(int) { cancelled = 1; }

}  // namespace

void WatchForJobCancel() {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);  // no SA_RESTART: a blocked read returns at once
  signal(SIGPIPE, SIG_IGN);
}

bool JobCancelled() { return cancelled != 0; }
