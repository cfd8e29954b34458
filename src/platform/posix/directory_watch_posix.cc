#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/posix/poll_deadline.h"
#include "platform/posix/termination_pipe.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::UniqueFd;

namespace {

// One change read from the system and not yet delivered. kLostChanges stands where the system's
// own queue overflowed: the changes there are unknown.
constexpr uint32_t kLostChanges = 0;

struct Change {
  uint32_t action;
  CKString name;
};

}  // namespace

struct DirectoryWatch::State {
  UniqueFd fd;
  std::string failure;
  // The outstanding request's buffer; null when none is outstanding.
  std::byte* buffer = nullptr;
  size_t length = 0;
  // Changes read from the system that did not fit the last completion: they complete the next
  // request, in their order, as the platform keeps changes between two requests.
  std::deque<Change> pending;
};

namespace {

// The name changes of files directly in the directory, and the directory's own end.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

// Both halves of a rename are queued by one system call, but a read can fall between them; this
// is how long a lone "moved from" waits for its partner before it counts as a removal.
constexpr int kMovePartnerWaitMs = 20;

struct RawEvent {
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

// Reads every event queued now. False on a read error other than "nothing more".
bool ReadQueued(int fd, std::vector<RawEvent>& events) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (got == 0) return true;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      events.push_back({event->mask, event->cookie,
                        event->len ? std::string(event->name, strnlen(event->name, event->len))
                                   : std::string()});
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

bool HasLoneMoveFrom(const std::vector<RawEvent>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    if (!(events[i].mask & IN_MOVED_FROM) || (events[i].mask & IN_ISDIR)) continue;
    bool paired = false;
    for (size_t j = i + 1; j < events.size() && !paired; ++j) {
      paired = (events[j].mask & IN_MOVED_TO) && events[j].cookie == events[i].cookie;
    }
    if (!paired) return true;
  }
  return false;
}

size_t RecordSize(const Change& change) {
  return (kFileNotifyHeaderSize + change.name.view().size() * sizeof(char16_t) + 3) & ~size_t{3};
}

// Turns the system's events into changes, in their order. False when the directory itself went
// away (removed, or its file system unmounted).
bool Translate(const std::vector<RawEvent>& events, std::deque<Change>& changes) {
  std::vector<bool> used(events.size(), false);
  const auto add = [&changes](uint32_t action, const std::string& name) {
    changes.push_back({action, CKString::FromFileName(name)});
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const RawEvent& event = events[i];
    if (used[i]) continue;
    if (event.mask & IN_Q_OVERFLOW) {
      changes.push_back({kLostChanges, CKString()});
    } else if (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      return false;
    } else if (event.mask & IN_ISDIR) {
      // Sub-directories are not files; their names are not watched.
    } else if (event.mask & IN_CREATE) {
      add(kFileActionAdded, event.name);
    } else if (event.mask & IN_DELETE) {
      add(kFileActionRemoved, event.name);
    } else if (event.mask & IN_MOVED_FROM) {
      size_t partner = i + 1;
      while (partner < events.size() && !(!used[partner] && (events[partner].mask & IN_MOVED_TO) &&
                                          events[partner].cookie == event.cookie)) {
        ++partner;
      }
      if (partner < events.size()) {
        used[partner] = true;
        add(kFileActionRenamedOldName, event.name);
        add(kFileActionRenamedNewName, events[partner].name);
      } else {
        add(kFileActionRemoved, event.name);  // moved out of the directory
      }
    } else if (event.mask & IN_MOVED_TO) {
      add(kFileActionAdded, event.name);  // moved in from elsewhere
    }
  }
  return true;
}

// Moves as many whole records from the front of `pending` into `buffer` as fit, the two halves
// of a rename always together, and returns the bytes written. A completion that stands for lost
// changes, or a first record too large for the buffer, delivers 0 bytes: the caller learns that
// changes were lost and looks at the directory itself.
uint32_t Deliver(std::deque<Change>& pending, std::byte* buffer, size_t length) {
  if (pending.front().action == kLostChanges) {
    pending.pop_front();
    return 0;
  }
  size_t used = 0;
  size_t last = 0;
  while (!pending.empty() && pending.front().action != kLostChanges) {
    const bool pair = pending.front().action == kFileActionRenamedOldName && pending.size() > 1;
    const size_t needed = RecordSize(pending[0]) + (pair ? RecordSize(pending[1]) : 0);
    if (used + needed > length) break;
    for (int k = 0; k < (pair ? 2 : 1); ++k) {
      const Change& change = pending.front();
      if (used > 0) {
        const uint32_t next = static_cast<uint32_t>(used - last);
        std::memcpy(buffer + last, &next, sizeof next);
      }
      const uint32_t name_bytes = static_cast<uint32_t>(change.name.view().size() * 2);
      const uint32_t header[3] = {0, change.action, name_bytes};
      std::memset(buffer + used, 0, RecordSize(change));
      std::memcpy(buffer + used, header, sizeof header);
      std::memcpy(buffer + used + kFileNotifyHeaderSize, change.name.c_str(), name_bytes);
      last = used;
      used += RecordSize(change);
      pending.pop_front();
    }
  }
  if (used == 0) pending.pop_front();  // it can never fit: report it as lost
  return static_cast<uint32_t>(used);
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatch::~DirectoryWatch() = default;

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const CKString& directory) {
  auto inotify = std::make_unique<State>();
  inotify->fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify->fd.valid()) {
    inotify->failure = std::string("inotify: ") + strerror(errno);
  } else if (inotify_add_watch(inotify->fd.get(), directory.ToFileName().c_str(), kWatchMask) < 0) {
    inotify->failure = strerror(errno);
    inotify->fd.reset();
  }
  return std::make_unique<DirectoryWatch>(std::move(inotify));
}

bool DirectoryWatch::Request(void* buffer, size_t length) {
  if (!state_->fd.valid()) return false;
  state_->buffer = static_cast<std::byte*>(buffer);
  state_->length = length;
  return true;
}

const std::string& DirectoryWatch::failure() const { return state_->failure; }

DirectoryWatch::WaitResult DirectoryWatch::Wait(int timeout_ms, uint32_t* bytes) {
  State& watch = *state_;
  if (!watch.fd.valid()) return WaitResult::kFailed;
  if (watch.buffer == nullptr) {
    watch.failure = "no change request outstanding";
    return WaitResult::kFailed;
  }
  const int stop_fd = kvspl::posix::TerminationPipeReadFd();
  const kvspl::posix::PollDeadline deadline(watch.pending.empty() ? timeout_ms : 0);
  for (;;) {
    pollfd ready[2] = {{watch.fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int woken = poll(ready, stop_fd >= 0 ? 2 : 1, deadline.RemainingMs());
    if (woken < 0) {
      if (errno == EINTR) continue;  // a signal: the termination pipe tells whether it matters
      watch.failure = std::string("poll: ") + strerror(errno);
      return WaitResult::kFailed;
    }
    if (stop_fd >= 0 && (ready[1].revents & POLLIN)) return WaitResult::kStopRequested;

    if (ready[0].revents & POLLIN) {
      std::vector<RawEvent> events;
      bool read_ok = ReadQueued(watch.fd.get(), events);
      if (read_ok && HasLoneMoveFrom(events)) {
        pollfd partner{watch.fd.get(), POLLIN, 0};
        if (poll(&partner, 1, kMovePartnerWaitMs) > 0) read_ok = ReadQueued(watch.fd.get(), events);
      }
      if (!read_ok) {
        watch.failure = std::string("inotify: ") + strerror(errno);
        return WaitResult::kFailed;
      }
      if (!Translate(events, watch.pending)) {
        watch.failure = "the directory was removed";
        watch.fd.reset();
        return WaitResult::kFailed;
      }
    }
    if (!watch.pending.empty()) break;
    // Nothing that concerns file names: the request is still outstanding.
    if (woken == 0 || deadline.Passed()) return WaitResult::kTimedOut;
  }
  *bytes = Deliver(watch.pending, watch.buffer, watch.length);
  watch.buffer = nullptr;
  return WaitResult::kCompleted;
}
