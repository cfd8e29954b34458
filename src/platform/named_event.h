// NamedEvent: a named, manual-reset event shared by processes, standing in for a kernel event.
//
// The agent creates the ready event with Create (which opens the event when it exists already,
// possibly signalled by another agent) and signals it with Set once its directory watch is armed;
// a launcher opens the same event and waits for it (`kvspl wait-ready`). Nobody resets it.
//
// On Windows it is a kernel event (CreateEventW) whose security descriptor lets everyone wait and
// only the owner signal.
//
// On Linux the event is a file "event.<name>" in the object directory (posix/object_directory.h):
//   - state: the file holds "1" once signalled and is empty before;
//   - access: mode 0644, so everyone may open it to wait and only its owner (the agent's user)
//     may signal it; a process that may not write opens it read-only and Set fails for it;
//   - waiting: inotify on the open file, woken by every write, never a sleep loop;
//   - lifetime: every holder keeps a shared flock on the file; the holder that closes it last
//     (it alone can take the lock exclusively) removes the file. A file whose holders all died
//     without closing it is found holding no lock by the next opener, which treats it as a new,
//     non-signalled event, as the kernel would have destroyed the object with its last handle.
//     The creator links the file into the directory only once it holds it locked (where the file
//     system allows unnamed files), so a file without holders is never one still being made.

#ifndef KVSPL_PLATFORM_NAMED_EVENT_H_
#define KVSPL_PLATFORM_NAMED_EVENT_H_

#include <memory>
#include <string>

#include "base/ckstring.h"

class NamedEvent {
 public:
  enum class WaitResult { kSignalled, kTimedOut, kFailed };

  // Creates the event, not signalled, or opens it when it exists. Null, with the reason in
  // `error`, when the object directory or the file cannot be used.
  static std::unique_ptr<NamedEvent> Create(const CKString& name, std::string* error = nullptr);

  // For a waiter that may not create the event (another user's agent's): opens the event,
  // waiting up to `timeout_ms` (-1: no limit) for it to be created when it does not exist yet.
  // Where the waiter may create it, this is Create.
  static std::unique_ptr<NamedEvent> OpenForWaiting(const CKString& name, int timeout_ms,
                                                    std::string* error = nullptr);

  // The open event; only Create and OpenForWaiting make one.
  struct File;
  explicit NamedEvent(std::unique_ptr<File> file);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Signals the event; false when this process may not (opened read-only) or the write fails.
  bool Set();
  bool IsSignalled() const;
  // Waits until the event is signalled, at most `timeout_ms` (-1: no limit).
  WaitResult Wait(int timeout_ms);

 private:
  std::unique_ptr<File> file_;
};

#endif  // KVSPL_PLATFORM_NAMED_EVENT_H_
