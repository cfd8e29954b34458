// DurableFile: a small file of the agent's own whose every write is on the disk before the call
// returns, so that a step taken after a write can never survive a crash or a power cut without
// the record of it.
//
//   std::string bytes;
//   DurableFile::Read(path, kLimit, &bytes, &error);         // what an earlier run left
//   auto file = DurableFile::Replace(path, fresh, &error);    // written, flushed, renamed over
//   file->Append(record, &error);                             // written and flushed
//
// Replace writes the new contents under the temporary name `path` + ".new", flushes them,
// renames that file over `path` (atomically: a reader sees the old file or the new one, never a
// mixture) and flushes the directory, so that the new name survives a power cut as well. The
// file stays open for Append. On Linux the flushes are fsync and fdatasync; on Windows
// FlushFileBuffers, and the rename is MoveFileExW with MOVEFILE_WRITE_THROUGH.
//
// A flush that fails is never tried again and trusted: after a failed flush the system may have
// dropped the data it could not write and answer the next flush with success. So once an Append
// has failed, every later Append of that file fails too; and a Replace whose directory cannot be
// flushed after the rename empties the new file before it reports the failure, since a power cut
// may then leave either file at the name and the new one must not pass for a durable account.
//
// The file lives in a directory that users with fewer rights than the agent may write to, so no
// call follows a symbolic link (or a reparse point) at `path` or at the temporary name, Read
// takes nothing but a regular file and never blocks on a FIFO, and Replace creates its file
// afresh for its owner alone (on Linux mode 0600) rather than opening whatever lies there. Once
// Replace has renamed the file, Append writes through the handle it holds, whatever happens to
// the name afterwards.

#ifndef KVSPL_PLATFORM_DURABLE_FILE_H_
#define KVSPL_PLATFORM_DURABLE_FILE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/ckstring.h"

class DurableFile {
 public:
  enum class ReadResult {
    kRead,        // `contents` holds the whole file
    kMissing,     // nothing has the name
    kTooLarge,    // a regular file larger than the limit; `contents` holds nothing
    kUnreadable,  // something else has the name, or the file cannot be read; `error` says which
  };

  virtual ~DurableFile() = default;

  // Reads the regular file at `path` whole, if it holds at most `limit` bytes.
  static ReadResult Read(const CKString& path, size_t limit, std::string* contents,
                         std::string* error);

  // Makes `contents` the file at `path` (see the file comment) and keeps it open for appends;
  // null, with the reason in `error`, when any step fails. The file at `path` is then unchanged
  // (or, when the failure came after the rename, the new one emptied: see the file comment), and
  // the temporary file is removed where it can be.
  static std::unique_ptr<DurableFile> Replace(const CKString& path, std::string_view contents,
                                              std::string* error);

  // Empties the file at `path` (if there is one) and removes it, each flushed where the system
  // can (Linux flushes the directory after the removal; Windows has no flush of a directory's
  // names), so that after a power cut a reader finds no file there, or an empty one. False, with
  // the reason in `error`, when neither is sure. For a file no longer held: Windows keeps the
  // name of an open file until its last handle is closed.
  static bool Remove(const CKString& path, std::string* error);

  // Appends `bytes` and flushes them to the disk; false, with the reason in `error`, when not
  // all of them are known to be there, and from then on for every call. What a failed call has
  // written is unknown: it may have left part of `bytes` at the end.
  virtual bool Append(std::string_view bytes, std::string* error) = 0;

  // Cuts the file to nothing and flushes that, so that a later reader finds no record in it;
  // false when the system refused.
  virtual bool Discard() = 0;
};

#endif  // KVSPL_PLATFORM_DURABLE_FILE_H_
