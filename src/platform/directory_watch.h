// DirectoryWatch: file-name changes in one directory, delivered as the platform's change records.
//
// It stands in for a directory handle bound to a completion port: Open is the handle and the
// port, Request issues a change request into the caller's buffer, Wait waits for its completion.
// Changes that happen between requests are kept and complete the next request at once, so none
// is lost between two waits.
//
// Each completion fills the buffer with FileNotifyInformation records, laid out exactly as the
// platform's FILE_NOTIFY_INFORMATION: NextEntryOffset (bytes to the next record, 0 for the last),
// Action, FileNameLength (in bytes), then the name in UTF-16, not zero-terminated, each record
// padded to a multiple of 4 bytes. The byte count tells how much of the buffer holds records.
// A completion carries as many whole records as fit the buffer (the two records of a rename
// always together); the rest complete the next request, so no change that was read is dropped.
// When the system itself lost changes (its own queue overflowed), a completion reports 0 bytes
// and no records at the place of the loss: the caller must look at the directory to learn what
// it missed.
//
// Only changes to the names of files directly in the directory are reported, never those of
// sub-directories or of content:
//   kFileActionAdded                  a file was created, or moved in from another directory
//   kFileActionRemoved                a file was deleted, or moved out to another directory
//   kFileActionRenamedOldName / ...NewName
//                                     a file was renamed within the directory: two records
//
// A stop request (stop_request.h) ends a wait with kStopRequested. Linux: inotify polled together
// with the termination pipe. Windows: ReadDirectoryChangesW on an I/O completion port, to which
// the console control handler posts a stop completion.

#ifndef KVSPL_PLATFORM_DIRECTORY_WATCH_H_
#define KVSPL_PLATFORM_DIRECTORY_WATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ckstring.h"

struct FileNotifyInformation {
  uint32_t NextEntryOffset;
  uint32_t Action;
  uint32_t FileNameLength;
  char16_t FileName[1];
};
inline constexpr size_t kFileNotifyHeaderSize = 12;  // the record up to FileName
static_assert(offsetof(FileNotifyInformation, FileName) == kFileNotifyHeaderSize);

inline constexpr uint32_t kFileActionAdded = 1;
inline constexpr uint32_t kFileActionRemoved = 2;
inline constexpr uint32_t kFileActionModified = 3;
inline constexpr uint32_t kFileActionRenamedOldName = 4;
inline constexpr uint32_t kFileActionRenamedNewName = 5;

// The size of the buffer the agent reuses for every request.
inline constexpr size_t kNotificationBufferSize = 4096;

class DirectoryWatch {
 public:
  enum class WaitResult {
    kCompleted,      // the request completed; the byte count says how much it delivered
    kTimedOut,       // no change within the time-out
    kFailed,         // the directory cannot be watched (any more); failure() says why
    kStopRequested,  // a stop was requested (stop_request.h)
  };

  // Opens `directory` (a path; a trailing '/' is fine) for change notification. Never null: a
  // directory that cannot be watched gives a watch whose every Wait fails at once.
  static std::unique_ptr<DirectoryWatch> Open(const CKString& directory);

  // The watch; only Open makes one.
  struct State;
  explicit DirectoryWatch(std::unique_ptr<State> state);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Issues the next request: its records go to `buffer` (`length` bytes, 4-byte aligned), which
  // must stay valid until the request has completed or the watch is destroyed. False when the
  // watch is unusable.
  bool Request(void* buffer, size_t length);

  // Waits up to `timeout_ms` (-1: no limit) for the outstanding request to complete; on
  // kCompleted stores the number of bytes delivered in `bytes`. A wait with no request
  // outstanding fails.
  WaitResult Wait(int timeout_ms, uint32_t* bytes);

  // Why the directory cannot be watched, once Wait has failed.
  const std::string& failure() const;

 private:
  std::unique_ptr<State> state_;
};

#endif  // KVSPL_PLATFORM_DIRECTORY_WATCH_H_
