// Small helpers the POSIX file realisations share: reading a file whole, and the one way a file
// in a directory filled by others is opened.
//
// Such a file is one that someone else put in a directory we serve: the spool directory's print
// files and the archives made beside them. The user who fills that directory may have fewer
// rights than the agent, and names there must not lead the agent anywhere else.
//
// OpenRegularFile never follows a symbolic link at the last step of the path, never blocks on a
// FIFO or a device while opening, and hands back a descriptor only for a regular file; the
// descriptor is blocking again for reading. The status it reports (device and inode) lets a
// later open check that the name still stands for the same file.

#ifndef KVSPL_PLATFORM_POSIX_REGULAR_FILE_H_
#define KVSPL_PLATFORM_POSIX_REGULAR_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/unique_fd.h"

namespace kvspl::posix {

// Opens `path` read-only if it is a regular file reached without following a link; an invalid
// descriptor otherwise. `st`, when given, receives the file's status.
UniqueFd OpenRegularFile(const std::string& path, struct stat* st = nullptr);

// Reads until `count` bytes are in or the file ends; -1 on an error. One read() may deliver less
// than asked (a signal, or more than 2 GiB at once), so it reads on until the count is reached.
int64_t ReadFully(int fd, void* buffer, size_t count);

}  // namespace kvspl::posix

#endif  // KVSPL_PLATFORM_POSIX_REGULAR_FILE_H_
