/*
 * Guards the system's part of the watch, so that one change request at most is outstanding and a
 * wait begins only on a pending one.
 */
#include "platform/directory_watch.h"

bool DirectoryWatch::Request() {
  if (!Watching() || outstanding_) return false;
  // A refused request leaves this false, so Wait fails rather than waiting for nothing.
  outstanding_ = Issue();
  return outstanding_;
}

DirectoryWatch::WaitResult DirectoryWatch::Wait(int timeout_ms,
                                                std::vector<DirectoryChange>* changes) {
  if (!Watching()) return WaitResult::kFailed;
  if (!outstanding_) {
    failure_ = "no change request outstanding";
    return WaitResult::kFailed;
  }
  return WaitForCompletion(timeout_ms, changes);
}

const std::string& DirectoryWatch::failure() const { return failure_; }
