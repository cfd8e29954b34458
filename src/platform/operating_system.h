// OperatingSystem: the file questions the agent asks of the system while a printer driver is
// still writing its spool files.
//
// IsFileInUse is true while any other open handle holds the file: the driver still writing a
// ticket or a print file. The agent itself must not hold the file open while it asks, or it
// would see its own handle. On Linux the probe opens the file read-only and tries to take a
// write lease, which the kernel grants only when no other descriptor is open on the file; where
// leases are unavailable (not the file's owner without CAP_LEASE, a file system without them) it
// scans /proc/*/fd instead. A file that does not exist is not in use.
//
// DeleteDirectory deletes the regular files directly inside `directory` whose names match
// `pattern`, a wildcard text of "*" and "?" compared without letter case as Windows does
// ("*.TKT" matches "job1.tkt"). Nothing else is removed: not the directory, not sub-directories,
// not files that do not match. Returns false when the directory cannot be read or a matching
// file could not be deleted (the others are still deleted).

#ifndef KVSPL_PLATFORM_OPERATING_SYSTEM_H_
#define KVSPL_PLATFORM_OPERATING_SYSTEM_H_

#include "base/ckstring.h"

class OperatingSystem {
 public:
  OperatingSystem() = default;
  OperatingSystem(const OperatingSystem&) = delete;
  OperatingSystem& operator=(const OperatingSystem&) = delete;

  bool IsFileInUse(const CKString& path) const;
  static bool DeleteDirectory(const CKString& directory, const CKString& pattern);
};

#endif  // KVSPL_PLATFORM_OPERATING_SYSTEM_H_
