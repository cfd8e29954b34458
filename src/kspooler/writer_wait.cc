/*
 * Waits by polling the file-in-use probe on one path through the shared, bounded wait.
 */
#include "kspooler/writer_wait.h"

#include "platform/operating_system.h"

bool WaitForWriterRelease(const CKString& path, const Deadline& bound, const WriterWait& wait) {
  const OperatingSystem probe;
  return WaitWhileHeld([&] { return probe.IsFileInUse(path); }, bound, wait);
}
