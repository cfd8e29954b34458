#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/deadline.h"
#include "platform/directory_watch.h"
#include "platform/file_notify_records.h"
#include "platform/posix/termination_pipe.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::UniqueFd;

namespace {

using Action = DirectoryChange::Action;

// A change read from the system and not yet delivered has this action where the system's own
// queue overflowed: the changes there are unknown.
constexpr auto kLostChanges = static_cast<Action>(0);

}  // namespace

struct DirectoryWatch::State {
  UniqueFd fd;
  // Changes read from the system that did not fit the last completion: they complete the next
  // request, in their order, as the platform keeps changes between two requests.
  std::deque<DirectoryChange> pending;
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

// Turns the system's events into changes, in their order. False when the directory itself went
// away (removed, or its file system unmounted).
bool Translate(const std::vector<RawEvent>& events, std::deque<DirectoryChange>& changes) {
  std::vector<bool> used(events.size(), false);
  const auto add = [&changes](Action action, const std::string& name) {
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
      add(Action::kAdded, event.name);
    } else if (event.mask & IN_DELETE) {
      add(Action::kRemoved, event.name);
    } else if (event.mask & IN_MOVED_FROM) {
      size_t partner = i + 1;
      while (partner < events.size() && !(!used[partner] && (events[partner].mask & IN_MOVED_TO) &&
                                          events[partner].cookie == event.cookie)) {
        ++partner;
      }
      if (partner < events.size()) {
        used[partner] = true;
        add(Action::kRenamedOldName, event.name);
        add(Action::kRenamedNewName, events[partner].name);
      } else {
        add(Action::kRemoved, event.name);  // moved out of the directory
      }
    } else if (event.mask & IN_MOVED_TO) {
      add(Action::kAdded, event.name);  // moved in from elsewhere
    }
  }
  return true;
}

// Moves as many changes from the front of `pending` into `changes` as the system's notification
// buffer would hold, the two halves of a rename always together. A completion that stands for
// lost changes, or a first change too large for the buffer, delivers none: the caller learns
// that changes were lost and looks at the directory itself.
void Deliver(std::deque<DirectoryChange>& pending, std::vector<DirectoryChange>& changes) {
  changes.clear();
  if (pending.front().action == kLostChanges) {
    pending.pop_front();
    return;
  }
  size_t used = 0;
  while (!pending.empty() && pending.front().action != kLostChanges) {
    const bool pair = pending.front().action == Action::kRenamedOldName && pending.size() > 1;
    const size_t needed =
        FileNotifyRecordSize(pending[0]) + (pair ? FileNotifyRecordSize(pending[1]) : 0);
    if (used + needed > kNotificationBufferSize) break;
    for (int k = 0; k < (pair ? 2 : 1); ++k) {
      changes.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    used += needed;
  }
  if (used == 0) pending.pop_front();  // it can never fit: report it as lost
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatch::~DirectoryWatch() = default;

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const CKString& directory) {
  auto watch = std::make_unique<DirectoryWatch>(std::make_unique<State>());
  UniqueFd& inotify = watch->state_->fd;
  inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.valid()) {
    watch->failure_ = std::string("inotify: ") + strerror(errno);
  } else if (inotify_add_watch(inotify.get(), directory.ToFileName().c_str(), kWatchMask) < 0) {
    watch->failure_ = strerror(errno);
    inotify.reset();
  }
  return watch;
}

bool DirectoryWatch::Watching() const { return state_->fd.valid(); }

// inotify reports changes all the time; a request only says that the caller waits for them.
bool DirectoryWatch::Issue() { return true; }

DirectoryWatch::WaitResult DirectoryWatch::WaitForCompletion(
    int timeout_ms, std::vector<DirectoryChange>* changes) {
  State& watch = *state_;
  const int stop_fd = kvspl::posix::TerminationPipeReadFd();
  const Deadline deadline = Deadline::TimeoutMs(watch.pending.empty() ? timeout_ms : 0);
  for (;;) {
    pollfd ready[2] = {{watch.fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int woken = poll(ready, stop_fd >= 0 ? 2 : 1, deadline.RemainingMs());
    if (woken < 0) {
      if (errno == EINTR) continue;  // a signal: the termination pipe tells whether it matters
      failure_ = std::string("poll: ") + strerror(errno);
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
        failure_ = std::string("inotify: ") + strerror(errno);
        return WaitResult::kFailed;
      }
      if (!Translate(events, watch.pending)) {
        failure_ = "the directory was removed";
        watch.fd.reset();
        return WaitResult::kFailed;
      }
    }
    if (!watch.pending.empty()) break;
    // Nothing that concerns file names: the request is still outstanding.
    if (woken == 0 || deadline.Passed()) return WaitResult::kTimedOut;
  }
  Deliver(watch.pending, *changes);
  outstanding_ = false;
  return WaitResult::kCompleted;
}
