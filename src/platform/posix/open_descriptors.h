// Who holds a file open, on Linux: the probes that OperatingSystem::IsFileInUse and SourceFile
// share.
//
// The fast probe is a file lease, which the kernel grants only while no other descriptor (for a
// write lease) or no writing descriptor (for a read lease) is open on the file. Where leases are
// unavailable (not the file's owner, a file system without them) the slow probe walks the
// descriptors of every process under /proc that we may see.

#ifndef KVSPL_PLATFORM_POSIX_OPEN_DESCRIPTORS_H_
#define KVSPL_PLATFORM_POSIX_OPEN_DESCRIPTORS_H_

#include <sys/stat.h>

namespace kvspl::posix {

// A lease break sends SIGIO to the lease holder, and SIGIO ends a process by default. A probe
// holds its lease for microseconds, but a driver opening the file in that window must not end the
// agent, so call this before taking a lease: SIGIO is ignored from then on (the agent uses no
// other SIGIO).
void IgnoreLeaseBreakSignal();

enum class OpenFor { kAnything, kWriting };

// Whether a descriptor of any process we can see names the inode of `target`, opened for
// anything or for writing only.
bool IsOpenAnywhere(const struct stat& target, OpenFor mode);

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_OPEN_DESCRIPTORS_H_
