// WaitForWriterRelease: the bounded wait while a printer driver still holds a spool file open.
//
// The driver writes a ticket or a print file while it holds it, so what the file holds is whole
// only once it has let go. The wait (platform/writer_wait.h) asks the in-use probe
// (platform/operating_system.h) whether anybody else still holds the file; its bound is a
// setting (settings.h).

#ifndef KVSPL_KSPOOLER_WRITER_WAIT_H_
#define KVSPL_KSPOOLER_WRITER_WAIT_H_

#include "base/ckstring.h"
#include "platform/deadline.h"
#include "platform/writer_wait.h"

// True once nobody else holds `path` (or `wait.enough` said so), false when `bound` passed
// first. A file nobody holds, or that does not exist, ends the wait at the first probe.
[[nodiscard]] bool WaitForWriterRelease(const CKString& path, const Deadline& bound,
                                        const WriterWait& wait);

#endif  // KVSPL_KSPOOLER_WRITER_WAIT_H_
