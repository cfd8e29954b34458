#include "platform/writer_wait.h"

#include <thread>

bool WaitWhileHeld(const std::function<bool()>& held, const Deadline& deadline,
                   const WriterWait& wait) {
  int polls = 0;
  for (;;) {
    if (wait.enough && wait.enough()) return true;
    if (++polls >= wait.pollsPerInUseTest) {
      polls = 0;
      if (!held()) return true;
    }
    if (deadline.Passed()) return false;
    std::this_thread::sleep_for(wait.poll);
  }
}
