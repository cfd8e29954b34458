// The system's change records (FILE_NOTIFY_INFORMATION), as ReadDirectoryChangesW writes them
// into the notification buffer, and what one change costs in that buffer.
//
// A record is NextEntryOffset (u32, bytes from this record to the next, 0 for the last), Action
// (u32), FileNameLength (u32, in bytes), then the name in UTF-16, not zero-terminated. Windows
// pads every record to a multiple of 4 bytes; Wine (8.0) packs them without the padding, so a
// record may start anywhere and is read by copying, never in place.
//
// Windows reads these records; Linux counts with their size, so that one completion carries the
// same changes on both systems.

#ifndef KVSPL_PLATFORM_FILE_NOTIFY_RECORDS_H_
#define KVSPL_PLATFORM_FILE_NOTIFY_RECORDS_H_

#include <cstddef>
#include <vector>

#include "platform/directory_watch.h"

// The bytes of a record before its name.
inline constexpr size_t kFileNotifyHeaderSize = 12;

// The bytes `change` takes in the notification buffer, padding included.
size_t FileNotifyRecordSize(const DirectoryChange& change);

// The changes in the first `bytes` bytes of `records`, in their order. A record that does not
// end within `bytes` ends the walk: it and any after it are not taken.
std::vector<DirectoryChange> DecodeFileNotifyRecords(const std::byte* records, size_t bytes);

#endif  // KVSPL_PLATFORM_FILE_NOTIFY_RECORDS_H_
