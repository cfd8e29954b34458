/*
 * Looks at the file first and at the bound last, so one pass runs even when the bound has expired
 * on entry.
 */
#include "kspooler/writer_wait.h"

#include <thread>

#include "platform/operating_system.h"

bool WaitForWriterRelease(const CKString& path, const WaitBound& bound, const WriterWait& wait) {
  const OperatingSystem probe;
  int polls = 0;
  for (;;) {
    if (wait.enough && wait.enough()) return true;
    if (++polls >= wait.pollsPerInUseTest) {
      polls = 0;
      if (!probe.IsFileInUse(path)) return true;
    }
    if (bound.Reached()) return false;
    std::this_thread::sleep_for(wait.poll);
  }
}
