#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/directory_watch.h"
#include "platform/posix/poll_deadline.h"
#include "platform/posix/termination_pipe.h"
#include "platform/posix/unique_fd.h"

using kvspl::posix::UniqueFd;

struct DirectoryWatch::Inotify {
  UniqueFd fd;
  std::string failure;
  // The outstanding request's buffer; null when none is outstanding.
  std::byte* buffer = nullptr;
  size_t length = 0;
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

// Builds FILE_NOTIFY_INFORMATION records.
class RecordWriter {
 public:
  void Add(uint32_t action, const std::string& utf8_name) {
    const CKString name = CKString::FromUtf8(utf8_name);
    const uint32_t name_bytes = static_cast<uint32_t>(name.view().size() * sizeof(char16_t));
    const size_t size = (kFileNotifyHeaderSize + name_bytes + 3) & ~size_t{3};
    if (last_ != kNone) {
      const uint32_t next = static_cast<uint32_t>(bytes_.size() - last_);
      std::memcpy(bytes_.data() + last_, &next, sizeof next);
    }
    last_ = bytes_.size();
    bytes_.resize(bytes_.size() + size);
    const uint32_t header[3] = {0, action, name_bytes};
    std::memcpy(bytes_.data() + last_, header, sizeof header);
    std::memcpy(bytes_.data() + last_ + kFileNotifyHeaderSize, name.c_str(), name_bytes);
  }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<std::byte> bytes_;
  size_t last_ = kNone;
};

struct Batch {
  std::vector<std::byte> records;
  bool overflow = false;  // the system lost changes: report a completion without records
  bool gone = false;      // the directory was removed or its file system unmounted
};

Batch Translate(const std::vector<RawEvent>& events) {
  Batch batch;
  RecordWriter writer;
  std::vector<bool> used(events.size(), false);
  for (size_t i = 0; i < events.size(); ++i) {
    const RawEvent& event = events[i];
    if (used[i]) continue;
    if (event.mask & IN_Q_OVERFLOW) {
      batch.overflow = true;
    } else if (event.mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      batch.gone = true;
    } else if (event.mask & IN_ISDIR) {
      // Sub-directories are not files; their names are not watched.
    } else if (event.mask & IN_CREATE) {
      writer.Add(kFileActionAdded, event.name);
    } else if (event.mask & IN_DELETE) {
      writer.Add(kFileActionRemoved, event.name);
    } else if (event.mask & IN_MOVED_FROM) {
      size_t partner = i + 1;
      while (partner < events.size() && !(!used[partner] && (events[partner].mask & IN_MOVED_TO) &&
                                          events[partner].cookie == event.cookie)) {
        ++partner;
      }
      if (partner < events.size()) {
        used[partner] = true;
        writer.Add(kFileActionRenamedOldName, event.name);
        writer.Add(kFileActionRenamedNewName, events[partner].name);
      } else {
        writer.Add(kFileActionRemoved, event.name);  // moved out of the directory
      }
    } else if (event.mask & IN_MOVED_TO) {
      writer.Add(kFileActionAdded, event.name);  // moved in from elsewhere
    }
  }
  batch.records = writer.bytes();
  return batch;
}

}  // namespace

DirectoryWatch::DirectoryWatch(std::unique_ptr<Inotify> inotify) : inotify_(std::move(inotify)) {}

DirectoryWatch::~DirectoryWatch() = default;

std::unique_ptr<DirectoryWatch> DirectoryWatch::Open(const CKString& directory) {
  auto inotify = std::make_unique<Inotify>();
  inotify->fd.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify->fd.valid()) {
    inotify->failure = std::string("inotify: ") + strerror(errno);
  } else if (inotify_add_watch(inotify->fd.get(), directory.ToUtf8().c_str(), kWatchMask) < 0) {
    inotify->failure = strerror(errno);
    inotify->fd.reset();
  }
  return std::make_unique<DirectoryWatch>(std::move(inotify));
}

bool DirectoryWatch::Request(void* buffer, size_t length) {
  if (!inotify_->fd.valid()) return false;
  inotify_->buffer = static_cast<std::byte*>(buffer);
  inotify_->length = length;
  return true;
}

const std::string& DirectoryWatch::failure() const { return inotify_->failure; }

DirectoryWatch::WaitResult DirectoryWatch::Wait(int timeout_ms, uint32_t* bytes) {
  Inotify& watch = *inotify_;
  if (!watch.fd.valid()) return WaitResult::kFailed;
  if (watch.buffer == nullptr) {
    watch.failure = "no change request outstanding";
    return WaitResult::kFailed;
  }
  const int stop_fd = kvspl::posix::TerminationPipeReadFd();
  const kvspl::posix::PollDeadline deadline(timeout_ms);
  for (;;) {
    pollfd ready[2] = {{watch.fd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int woken = poll(ready, stop_fd >= 0 ? 2 : 1, deadline.RemainingMs());
    if (woken < 0) {
      if (errno == EINTR) continue;  // a signal: the termination pipe tells whether it matters
      watch.failure = std::string("poll: ") + strerror(errno);
      return WaitResult::kFailed;
    }
    if (stop_fd >= 0 && (ready[1].revents & POLLIN)) return WaitResult::kStopRequested;
    if (woken == 0) return WaitResult::kTimedOut;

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
    const Batch batch = Translate(events);
    if (batch.gone) {
      watch.failure = "the directory was removed";
      watch.fd.reset();
      return WaitResult::kFailed;
    }
    if (!batch.overflow && batch.records.empty()) {
      if (deadline.Passed()) return WaitResult::kTimedOut;
      continue;  // nothing that concerns file names: the request is still outstanding
    }
    if (batch.overflow || batch.records.size() > watch.length) {
      *bytes = 0;
    } else {
      std::memcpy(watch.buffer, batch.records.data(), batch.records.size());
      *bytes = static_cast<uint32_t>(batch.records.size());
    }
    watch.buffer = nullptr;
    return WaitResult::kCompleted;
  }
}
