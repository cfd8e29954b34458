// DirectoryWatch: file-name changes in one directory, delivered as {action, name} records.
//
// It stands in for a directory handle bound to a completion port: Open is the handle and the
// port, Request issues a change request, Wait waits for its completion and hands out the
// changes it carries. Changes that happen between requests are kept and complete the next
// request at once, so none is lost between two waits.
//
// A completion carries, in their order, as many changes as the system's notification buffer
// holds (kNotificationBufferSize bytes; a change takes 12 bytes and its name in UTF-16, padded
// to a multiple of 4), the two changes of a rename always together; the rest complete the next
// request, so no change that was read is dropped. When the system itself lost changes (its own
// queue, or that buffer, overflowed), a completion carries no changes at the place of the loss:
// the caller must look at the directory to learn what it missed.
//
// Only changes to the names of files directly in the directory are reported, never those of
// sub-directories or of content:
//   kAdded                       a file was created, or moved in from another directory
//   kRemoved                     a file was deleted, or moved out to another directory
//   kRenamedOldName / ...NewName a file was renamed within the directory: two changes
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
#include <vector>

#include "base/ckstring.h"

// One change to a file name in the watched directory. The actions carry the system's numbers.
struct DirectoryChange {
  enum class Action : uint32_t {
    kAdded = 1,
    kRemoved = 2,
    kModified = 3,
    kRenamedOldName = 4,
    kRenamedNewName = 5,
  };
  Action action;
  CKString name;  // relative to the directory

  bool operator==(const DirectoryChange&) const = default;
};

// The size of the buffer into which the system writes one completion's records.
inline constexpr size_t kNotificationBufferSize = 4096;

class DirectoryWatch {
 public:
  enum class WaitResult {
    kCompleted,      // the request completed with the changes it carries (none: changes lost)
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

  // Issues the next request. One request at a time: false while one is outstanding, and when
  // the watch is unusable.
  bool Request();

  // Waits up to `timeout_ms` (-1: no limit) for the outstanding request to complete; on
  // kCompleted replaces `changes` with the changes it carries, empty when changes were lost. A
  // wait with no request outstanding fails. A request that timed out is still outstanding.
  WaitResult Wait(int timeout_ms, std::vector<DirectoryChange>* changes);

  // Why the directory cannot be watched, once Wait has failed.
  const std::string& failure() const;

 private:
  // The system's part of Request and Wait, in posix/ and win32/; the checks both systems make
  // alike come first, in directory_watch.cc.
  //
  // Whether the directory is still watched.
  bool Watching() const;
  // Issues a change request to the system; false, with the reason in failure_, when it refuses.
  bool Issue();
  // Waits for the outstanding request; clears outstanding_ once it has completed.
  WaitResult WaitForCompletion(int timeout_ms, std::vector<DirectoryChange>* changes);

  std::unique_ptr<State> state_;
  bool outstanding_ = false;
  std::string failure_;
};

#endif  // KVSPL_PLATFORM_DIRECTORY_WATCH_H_
