// Serves an in-memory file system over FUSE that holds each file and directory twice: as programs
// see it and as the disk would hold it. Writes and name changes go to the shown copy, and a flush
// carries them to the disk copy. Handlers that change or flush something call Enter first, which
// counts the operation and may cut the power just before it. A cut copies all nodes, and requests
// for names and contents then fail with EIO until Reboot builds new nodes from that copy and
// mounts again. The serving thread and the test's calls share one State under its mutex.
#define FUSE_USE_VERSION 312
#include "support/power_cut_fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kvspl::test {

namespace {

using Id = fuse_ino_t;
constexpr Id kRoot = FUSE_ROOT_ID;
constexpr size_t kPage = 4096;
constexpr size_t kSector = 512;
constexpr size_t kHistoryLines = 200;

// One change of a directory's names, as it reaches the disk: whole or not at all. A rename within
// one directory is one change of two names.
using NameChange = std::vector<std::pair<std::string, std::optional<Id>>>;

timespec Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

const char* OpName(PowerCutFs::Op op) {
  switch (op) {
    case PowerCutFs::Op::kAny:
      return "any";
    case PowerCutFs::Op::kCreate:
      return "create";
    case PowerCutFs::Op::kWrite:
      return "write";
    case PowerCutFs::Op::kFlush:
      return "flush";
    case PowerCutFs::Op::kFlushDirectory:
      return "flush-directory";
    case PowerCutFs::Op::kRename:
      return "rename";
    case PowerCutFs::Op::kRemove:
      return "remove";
  }
  return "?";
}

// The pages in which `a` and `b` differ, up to the longer one's end.
std::set<size_t> ChangedPages(const std::string& a, const std::string& b) {
  // Parts are compared with their lengths, so a page that only grew counts. With 5000 and 9000
  // bytes, page 1 holds 904 bytes in one and 4096 in the other and is in the set.
  std::set<size_t> pages;
  const size_t end = std::max(a.size(), b.size());
  for (size_t page = 0; page * kPage < end; ++page) {
    const size_t at = page * kPage;
    const auto part = [at](const std::string& s) {
      return at < s.size() ? std::string_view(s).substr(at, kPage) : std::string_view();
    };
    if (part(a) != part(b)) pages.insert(page);
  }
  return pages;
}

// `now`, but with the pages `keep` taken from `old` (zeros past its end).
std::string WithPagesOf(const std::string& now, const std::string& old,
                        const std::set<size_t>& keep) {
  // The result has the length of `now`. With 8192 bytes now, 5000 before and page 1 kept, bytes
  // 4096 to 4999 come from `old` and 5000 to 8191 are zero.
  std::string result = now;
  for (const size_t page : keep) {
    const size_t at = page * kPage;
    for (size_t i = at; i < std::min(result.size(), at + kPage); ++i) {
      result[i] = i < old.size() ? old[i] : '\0';
    }
  }
  return result;
}

// A small generator whose sequence is the same everywhere for a seed.
class Seeded {
 public:
  explicit Seeded(uint32_t seed) : state_(seed * 2654435761u + 1) {
    // Zero must not be the state: the shifts in Below would turn it into zero for ever.
    if (state_ == 0) state_ = 1;
  }
  // The state moves on even for a bound of 0, and a seed gives the same loss only while Recover
  // and Mixed make their draws in the same order.
  uint32_t Below(uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return bound == 0 ? 0 : state_ % bound;
  }
  bool Coin() { return Below(2) == 1; }

 private:
  uint32_t state_;
};

}  // namespace

// Reads and writes work on the shown half; the disk half follows at a flush, and the difference
// between the two is what a cut can lose. A node without names stays in the map, so a file that is
// still open can be read and written after its removal.
struct PowerCutFs::Node {
  bool directory = false;
  uint32_t mode = 0644;
  Id parent = kRoot;
  std::string name;  // its last name, for moments and the history
  uint32_t links = 0;

  // What the system shows.
  std::string data;
  timespec mtime{};
  timespec ctime{};
  std::map<std::string, Id> entries;

  // What the disk holds.
  std::string disk_data;
  timespec disk_mtime{};
  timespec disk_ctime{};
  uint32_t disk_mode = 0644;
  std::map<std::string, Id> disk_entries;
  std::vector<NameChange> unflushed;  // since the directory's last flush, in order
  std::set<size_t> lost_pages;        // a failed flush dropped them: clean until written again
};

struct PowerCutFs::State {
  bool renumber = false;
  mutable std::mutex mutex;
  mutable std::condition_variable cut_changed;

  std::map<Id, Node> nodes;
  Id next_id = kRoot + 1;
  int generation = 0;

  // These two change together: a cut turns the power off, Reboot turns it on. Handlers look at
  // `powered`, the test's waiting looks at `cut`.
  bool powered = true;
  bool cut = false;
  std::map<Id, Node> image;  // the nodes as they were at the cut
  pid_t machine = 0;

  std::optional<Moment> armed;
  int armed_seen = 0;
  std::map<std::string, int> failing_flushes;
  std::optional<uint64_t> space_left;
  std::string space_name;  // empty: every file's growth counts

  std::map<std::pair<Op, std::string>, int> counts;
  std::deque<std::string> history;

  std::map<uint64_t, std::vector<std::pair<std::string, struct stat>>> open_directories;
  uint64_t next_handle = 1;

  // A std::map keeps its nodes in place when others are added, so the pointer stays good while the
  // lock is held. Reboot replaces the nodes only after the serving thread has ended.
  Node* Find(Id id) {
    const auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : &found->second;
  }
  // 0 stands for no such name; real ids start at the root's 1.
  Id ChildId(Id parent, const std::string& name) {
    const Node* directory = Find(parent);
    if (directory == nullptr) return 0;
    const auto entry = directory->entries.find(name);
    return entry == directory->entries.end() ? 0 : entry->second;
  }

  // Only the inode number shown to programs changes; the maps and the kernel's requests go on
  // using the plain id. In generation 2, id 5 is shown as 2 * 4294967296 + 5 = 8589934597, so a
  // program that remembers inode numbers over a reboot finds new ones for all but the root.
  uint64_t Reported(Id id) const {
    if (!renumber || id == kRoot) return id;
    return (static_cast<uint64_t>(generation) << 32) | id;
  }

  struct stat Attributes(Id id, const Node& node) const {
    struct stat st {};
    st.st_ino = Reported(id);
    st.st_mode = (node.directory ? S_IFDIR : S_IFREG) | node.mode;
    st.st_nlink = node.directory ? 2 : node.links;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = static_cast<off_t>(node.data.size());
    st.st_blksize = kPage;
    st.st_blocks = static_cast<blkcnt_t>((node.data.size() + 511) / 512);
    st.st_mtim = node.mtime;
    st.st_ctim = node.ctime;
    st.st_atim = node.mtime;
    return st;
  }

  void Note(std::string line) {
    history.push_back(std::move(line));
    if (history.size() > kHistoryLines) history.pop_front();
  }

  // The power goes: the disk is frozen, and the machine dies. Only the machine: the process that
  // made the operation may be a server acting for it (Wine's), which the test still needs.
  void CutLocked(const std::string& why) {
    // The first cut stands: a later one must not replace the image. Callers hold the mutex.
    if (cut) return;
    // Taken before the operation at hand changes anything, since handlers call Enter first.
    image = nodes;
    powered = false;
    cut = true;
    armed.reset();
    Note("power cut " + why);
    // With no machine set, kill(0) would hit the test's own process group.
    if (machine > 0) kill(machine, SIGKILL);
    cut_changed.notify_all();
  }

  // Counts an operation that changes or flushes something, and cuts when it is the armed
  // moment. False when the power is off (the operation must then fail with EIO).
  bool Enter(Op op, const std::string& name, const std::string& other = {},
             const std::string& detail = {}) {
    if (!powered) return false;
    // A rename is filed under both its names, so either finds it. The operation on which the cut
    // falls is counted too, although it never takes effect.
    for (const Op kind : {op, Op::kAny}) {
      ++counts[{kind, ""}];
      ++counts[{kind, name}];
      if (!other.empty()) ++counts[{kind, other}];
    }
    const std::string line = std::string(OpName(op)) + " " + (name.empty() ? "/" : name) +
                             (other.empty() ? "" : " -> " + other) +
                             (detail.empty() ? "" : " " + detail);
    // An empty name in the moment matches any file. With nth 2, the first match passes and the
    // second cuts, before it has changed anything.
    if (armed && (armed->op == Op::kAny || armed->op == op) &&
        (armed->name.empty() || armed->name == name || armed->name == other)) {
      if (++armed_seen >= armed->nth) {
        CutLocked("before " + line);
        return false;
      }
    }
    Note(line);
    return true;
  }

  // Marks a byte range as written, so a page lost by a failed flush is due for the next one again.
  // Bytes 4000 to 5000 touch pages 0 and 1; an empty range still touches the page at `from`.
  void Dirty(Node& node, size_t from, size_t to) {
    for (size_t page = from / kPage; page * kPage < std::max(to, from + 1); ++page) {
      node.lost_pages.erase(page);
    }
    node.mtime = node.ctime = Now();
  }

  // Names show at once, and the whole change joins the list of which a cut may keep only the
  // beginning. Callers have checked that the directory exists.
  void ChangeNames(Id directory, NameChange change) {
    Node& node = nodes.at(directory);
    for (const auto& [name, id] : change) {
      if (id) {
        node.entries[name] = *id;
      } else {
        node.entries.erase(name);
      }
    }
    node.mtime = node.ctime = Now();
    node.unflushed.push_back(std::move(change));
  }

  // Whether the growth of `node` counts against the space left.
  bool Limited(const Node& node) const {
    return space_left && (space_name.empty() || space_name == node.name);
  }

  // A name goes; a file left without one gives its space back.
  void Unlinked(Id id) {
    Node& node = nodes.at(id);
    if (node.links > 0) --node.links;
    if (node.links == 0 && Limited(node)) *space_left += node.data.size();
  }

  // The nodes after a reboot: what the disk held of `before`, see the file comment.
  std::map<Id, Node> Recover(const std::map<Id, Node>& before, Loss loss, uint32_t seed) const {
    // Walks from the root over the names that survived, so a file whose name did not is gone even
    // if its data was flushed. The walk goes by a stack of ids and by sorted names, a fixed order,
    // which makes the loss for a seed repeatable.
    Seeded random(seed);
    std::map<Id, Node> after;
    std::vector<Id> pending = {kRoot};
    std::set<Id> seen = {kRoot};
    while (!pending.empty()) {
      const Id id = pending.back();
      pending.pop_back();
      const Node& old = before.at(id);
      Node node;
      node.directory = old.directory;
      node.parent = old.parent;
      node.name = old.name;
      node.mode = old.disk_mode;
      node.mtime = old.disk_mtime;
      node.ctime = old.disk_ctime;
      if (old.directory) {
        node.entries = old.disk_entries;
        if (loss == Loss::kSome) {
          // Below(n + 1) gives 0 to n, so with three changes waiting, none, one, two or all three
          // survive, and always the earliest: a later change never outlives one made before it in
          // the same directory.
          const size_t kept = random.Below(static_cast<uint32_t>(old.unflushed.size() + 1));
          for (size_t i = 0; i < kept; ++i) {
            for (const auto& [name, child] : old.unflushed[i]) {
              if (child) {
                node.entries[name] = *child;
              } else {
                node.entries.erase(name);
              }
            }
          }
        }
        for (const auto& [name, child] : node.entries) {
          if (seen.insert(child).second) pending.push_back(child);
        }
      } else {
        node.data = old.disk_data;
        if (loss == Loss::kSome && old.data != old.disk_data) {
          node.data = Mixed(old, random);
          // The new length stands for the inode having reached the disk, and its times come with
          // it.
          if (node.data.size() == old.data.size()) {
            node.mtime = old.mtime;
            node.ctime = old.ctime;
          }
        }
      }
      after[id] = std::move(node);
    }
    // Names that lead nowhere the disk knows are gone with what they named; links are counted
    // afresh.
    for (auto& [id, node] : after) {
      if (!node.directory) continue;
      std::erase_if(node.entries, [&after](const auto& entry) {
        return after.find(entry.second) == after.end();
      });
      for (const auto& [name, child] : node.entries) ++after.at(child).links;
    }
    // After the reboot the shown and the disk state are one, so a further cut starts from here.
    for (auto& [id, node] : after) {
      node.disk_data = node.data;
      node.disk_mtime = node.mtime;
      node.disk_ctime = node.ctime;
      node.disk_mode = node.mode;
      node.disk_entries = node.entries;
    }
    return after;
  }

  // A file's contents after a cut that kept part of what was not flushed.
  static std::string Mixed(const Node& node, Seeded& random) {
    const std::string& old = node.disk_data;
    const std::string& now = node.data;
    // The length is all old or all new; the changed pages are then drawn one by one, whichever
    // contents were taken here.
    std::string result = random.Coin() ? now : old;
    std::optional<size_t> last_new;
    for (const size_t page : ChangedPages(old, now)) {
      const size_t at = page * kPage;
      if (at >= result.size()) break;
      // A page lost by a failed flush can never come out new.
      const bool take_new = node.lost_pages.count(page) == 0 && random.Coin();
      for (size_t i = at; i < std::min(result.size(), at + kPage); ++i) {
        const std::string& from = take_new ? now : old;
        result[i] = i < from.size() ? from[i] : '\0';
      }
      if (take_new) last_new = page;
    }
    // Half the time the last new page is torn: from a sector border on, it is old again. For page
    // 1 and sector 3 that is byte 4096 + 1536 = 5632 up to 8191; sector 0 undoes the whole page.
    if (last_new && random.Coin()) {
      const size_t torn_from = *last_new * kPage + kSector * random.Below(kPage / kSector);
      for (size_t i = torn_from; i < std::min(result.size(), (*last_new + 1) * kPage); ++i) {
        result[i] = i < old.size() ? old[i] : '\0';
      }
    }
    return result;
  }
};

namespace {

// The pointer given to fuse_session_new, so each request reaches the State of its own mount.
PowerCutFs::State& StateOf(fuse_req_t req) {
  return *static_cast<PowerCutFs::State*>(fuse_req_userdata(req));
}

void ReplyEntry(fuse_req_t req, PowerCutFs::State& state, Id id) {
  fuse_entry_param entry{};
  entry.ino = id;
  entry.generation = 1;
  entry.attr = state.Attributes(id, state.nodes.at(id));
  // With no caching time the kernel asks again at each use, so a cut or a file put in by the test
  // shows at once.
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void Init(void* /*userdata*/, fuse_conn_info* conn) {
  // Every write reaches the file system when the program makes it; the kernel keeps none back.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

// Like the other requests that only read nodes, this checks the power itself and does not go
// through Enter, so it is neither counted nor a moment for a cut.
void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const Id id = state.ChildId(parent, name);
  if (id == 0) return void(fuse_reply_err(req, ENOENT));
  ReplyEntry(req, state, id);
}

// Nodes are not dropped here; those without names vanish at the next reboot, when Recover does not
// reach them.
void Forget(fuse_req_t req, fuse_ino_t /*ino*/, uint64_t /*nlookup*/) { fuse_reply_none(req); }

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* /*fi*/) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, ENOENT));
  const struct stat st = state.Attributes(ino, *node);
  fuse_reply_attr(req, &st, 0);
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
             fuse_file_info* /*fi*/) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, state.powered ? ENOENT : EIO));
  const std::string detail = (to_set & FUSE_SET_ATTR_SIZE) ? "size " + std::to_string(attr->st_size)
                                                           : std::string("attributes");
  // Any change of attributes counts as a write to the file, a chmod as well as a truncation.
  if (!state.Enter(PowerCutFs::Op::kWrite, node->name, {}, detail)) {
    return void(fuse_reply_err(req, EIO));
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (node->directory) return void(fuse_reply_err(req, EISDIR));
    const size_t size = static_cast<size_t>(attr->st_size);
    // Growth must fit whole or the size stays: from 100 to 300 bytes with 150 left gives ENOSPC.
    // Shrinking gives the bytes back.
    if (size > node->data.size() && state.Limited(*node)) {
      if (size - node->data.size() > *state.space_left) return void(fuse_reply_err(req, ENOSPC));
      *state.space_left -= size - node->data.size();
    } else if (state.Limited(*node)) {
      *state.space_left += node->data.size() - size;
    }
    const size_t before = node->data.size();
    node->data.resize(size, '\0');
    state.Dirty(*node, std::min(before, size), std::max(before, size));
  }
  if (to_set & FUSE_SET_ATTR_MODE) node->mode = attr->st_mode & 07777;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    node->mtime = Now();
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    node->mtime = attr->st_mtim;
  }
  node->ctime = Now();
  const struct stat st = state.Attributes(ino, *node);
  fuse_reply_attr(req, &st, 0);
}

// A new file or directory `name` in `parent`.
void Make(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, bool directory,
          fuse_file_info* fi) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  // Comes before the checks, here as in Remove and Rename, so an attempt that then fails is
  // counted too and can be the moment of a cut.
  if (!state.Enter(PowerCutFs::Op::kCreate, name)) return void(fuse_reply_err(req, EIO));
  const auto* directory_node = state.Find(parent);
  if (directory_node == nullptr || !directory_node->directory) {
    return void(fuse_reply_err(req, ENOTDIR));
  }
  if (state.ChildId(parent, name) != 0) return void(fuse_reply_err(req, EEXIST));
  const Id id = state.next_id++;
  PowerCutFs::Node& node = state.nodes[id];
  node.directory = directory;
  // The disk side gets mode and times at once, because the inode can come back without ever being
  // flushed: if its name survives and its data does not, the file is there but empty.
  node.mode = node.disk_mode = mode & 07777;
  node.parent = parent;
  node.name = name;
  node.links = 1;
  node.mtime = node.ctime = node.disk_mtime = node.disk_ctime = Now();
  state.ChangeNames(parent, {{name, id}});
  // mkdir passes no file info; a create must be answered as create and open in one.
  if (fi == nullptr) return ReplyEntry(req, state, id);
  fuse_entry_param entry{};
  entry.ino = id;
  entry.generation = 1;
  entry.attr = state.Attributes(id, node);
  fuse_reply_create(req, &entry, fi);
}

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Make(req, parent, name, mode, true, nullptr);
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Make(req, parent, name, mode, false, fi);
}

void Remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.Enter(PowerCutFs::Op::kRemove, name)) return void(fuse_reply_err(req, EIO));
  const Id id = state.ChildId(parent, name);
  if (id == 0) return void(fuse_reply_err(req, ENOENT));
  const auto& node = state.nodes.at(id);
  if (node.directory != directory) return void(fuse_reply_err(req, directory ? ENOTDIR : EISDIR));
  if (directory && !node.entries.empty()) return void(fuse_reply_err(req, ENOTEMPTY));
  state.ChangeNames(parent, {{name, std::nullopt}});
  state.Unlinked(id);
  fuse_reply_err(req, 0);
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Remove(req, parent, name, false);
}

void RemoveDirectory(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Remove(req, parent, name, true);
}

void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
            const char* new_name, unsigned int flags) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.Enter(PowerCutFs::Op::kRename, name, new_name)) {
    return void(fuse_reply_err(req, EIO));
  }
  if (flags & ~RENAME_NOREPLACE) return void(fuse_reply_err(req, EINVAL));
  const Id id = state.ChildId(parent, name);
  if (id == 0) return void(fuse_reply_err(req, ENOENT));
  const auto* target_directory = state.Find(new_parent);
  if (target_directory == nullptr || !target_directory->directory) {
    return void(fuse_reply_err(req, ENOTDIR));
  }
  const Id replaced = state.ChildId(new_parent, new_name);
  // Both names are the same file: success without any change, as POSIX has it.
  if (replaced == id) return void(fuse_reply_err(req, 0));
  if (replaced != 0) {
    if (flags & RENAME_NOREPLACE) return void(fuse_reply_err(req, EEXIST));
    const auto& target = state.nodes.at(replaced);
    if (target.directory != state.nodes.at(id).directory) {
      return void(fuse_reply_err(req, target.directory ? EISDIR : ENOTDIR));
    }
    if (target.directory && !target.entries.empty()) return void(fuse_reply_err(req, ENOTEMPTY));
  }
  if (parent == new_parent) {
    // One change holds both names, so a cut keeps the whole rename or nothing of it.
    state.ChangeNames(parent, {{new_name, id}, {name, std::nullopt}});
  } else {
    // Two directories have lists of their own, and each is cut at its own place: after a reboot
    // the file may be under both names, or under neither.
    state.ChangeNames(new_parent, {{new_name, id}});
    state.ChangeNames(parent, {{name, std::nullopt}});
  }
  if (replaced != 0) state.Unlinked(replaced);
  auto& node = state.nodes.at(id);
  node.parent = new_parent;
  // Moments, failing flushes and the space limit go by this name from now on.
  node.name = new_name;
  node.ctime = Now();
  fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, ENOENT));
  if (node->directory) return void(fuse_reply_err(req, EISDIR));
  fuse_reply_open(req, fi);
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* /*fi*/) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, ENOENT));
  const size_t at = static_cast<size_t>(off);
  if (at >= node->data.size()) return void(fuse_reply_buf(req, nullptr, 0));
  const size_t count = std::min(size, node->data.size() - at);
  fuse_reply_buf(req, node->data.data() + at, count);
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
           fuse_file_info* /*fi*/) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, state.powered ? ENOENT : EIO));
  if (!state.Enter(PowerCutFs::Op::kWrite, node->name, {},
                   std::to_string(size) + "@" + std::to_string(off))) {
    return void(fuse_reply_err(req, EIO));
  }
  const size_t at = static_cast<size_t>(off);
  size_t count = size;
  if (state.Limited(*node) && at + size > node->data.size()) {
    // What fits is written and the rest refused: with 1000 bytes in the file, 500 left and 800 to
    // write at 1000, room is 1500 and count 500. Only growth uses space; overwriting bytes the
    // file has is free.
    const size_t room = node->data.size() + *state.space_left;
    count = room > at ? std::min(size, room - at) : 0;
    if (count == 0) return void(fuse_reply_err(req, ENOSPC));
    if (at + count > node->data.size()) *state.space_left -= at + count - node->data.size();
  }
  if (at + count > node->data.size()) node->data.resize(at + count, '\0');
  std::memcpy(node->data.data() + at, buf, count);
  state.Dirty(*node, at, at + count);
  fuse_reply_write(req, count);
}

// Comes with each close of a descriptor and saves nothing: closing alone puts no data on the disk.
void Flush(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* /*fi*/) { fuse_reply_err(req, 0); }

// fsync, fdatasync (both write the data, the size and the times: the inode goes whole) and the
// fsync of a directory (its names).
void FlushToDisk(fuse_req_t req, fuse_ino_t ino, bool directory) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, state.powered ? ENOENT : EIO));
  const std::string name = ino == kRoot ? "" : node->name;
  if (!state.Enter(directory ? PowerCutFs::Op::kFlushDirectory : PowerCutFs::Op::kFlush, name)) {
    return void(fuse_reply_err(req, EIO));
  }
  if (auto failing = state.failing_flushes.find(name);
      failing != state.failing_flushes.end() && failing->second > 0) {
    // Only the set number fail; at 0 flushes succeed again. A failed directory flush keeps its
    // list of changes, so a later one can still write them.
    --failing->second;
    state.Note("  fails with EIO");
    // What this flush failed to write counts as written: the next flush leaves it out.
    if (!directory) {
      for (const size_t page : ChangedPages(node->disk_data, node->data)) {
        node->lost_pages.insert(page);
      }
    }
    return void(fuse_reply_err(req, EIO));
  }
  if (directory) {
    node->disk_entries = node->entries;
    node->unflushed.clear();
  } else {
    // Lost pages keep their disk contents although the flush succeeds: if page 1 was in a failed
    // flush, a second fsync returns 0 and leaves it old until a write touches it again.
    node->disk_data = WithPagesOf(node->data, node->disk_data, node->lost_pages);
  }
  node->disk_mtime = node->mtime;
  node->disk_ctime = node->ctime;
  node->disk_mode = node->mode;
  fuse_reply_err(req, 0);
}

void FileSync(fuse_req_t req, fuse_ino_t ino, int /*datasync*/, fuse_file_info* /*fi*/) {
  FlushToDisk(req, ino, false);
}

void DirectorySync(fuse_req_t req, fuse_ino_t ino, int /*datasync*/, fuse_file_info* /*fi*/) {
  FlushToDisk(req, ino, true);
}

void OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const auto* node = state.Find(ino);
  if (node == nullptr) return void(fuse_reply_err(req, ENOENT));
  if (!node->directory) return void(fuse_reply_err(req, ENOTDIR));
  // The listing is taken now: the offsets readdir hands out stay valid whatever changes.
  std::vector<std::pair<std::string, struct stat>> listing;
  listing.emplace_back(".", state.Attributes(ino, *node));
  listing.emplace_back("..", state.Attributes(node->parent, state.nodes.at(node->parent)));
  for (const auto& [name, child] : node->entries) {
    listing.emplace_back(name, state.Attributes(child, state.nodes.at(child)));
  }
  fi->fh = state.next_handle++;
  state.open_directories[fi->fh] = std::move(listing);
  fuse_reply_open(req, fi);
}

void ReadDirectory(fuse_req_t req, fuse_ino_t /*ino*/, size_t size, off_t off, fuse_file_info* fi) {
  auto& state = StateOf(req);
  const std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.powered) return void(fuse_reply_err(req, EIO));
  const auto found = state.open_directories.find(fi->fh);
  if (found == state.open_directories.end()) return void(fuse_reply_err(req, EBADF));
  std::string buffer(size, '\0');
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < found->second.size(); ++i) {
    const auto& [name, st] = found->second[i];
    // fuse_add_direntry returns the size the entry needs and writes it only if it fits. The offset
    // i + 1 is where the next call goes on, and an empty answer ends the listing.
    const size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(),
                                            &st, static_cast<off_t>(i + 1));
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void ReleaseDirectory(fuse_req_t req, fuse_ino_t /*ino*/, fuse_file_info* fi) {
  auto& state = StateOf(req);
  {
    const std::lock_guard<std::mutex> guard(state.mutex);
    state.open_directories.erase(fi->fh);
  }
  fuse_reply_err(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t /*ino*/) {
  struct statvfs st {};
  st.f_bsize = st.f_frsize = kPage;
  // Fixed numbers: 2^20 blocks of 4096 bytes, 4 GiB, all free. A limit set by LimitSpace does not
  // show here.
  st.f_blocks = st.f_bfree = st.f_bavail = 1u << 20;
  st.f_files = st.f_ffree = st.f_favail = 1u << 20;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

// libfuse answers ENOSYS for operations left unset; link is one, so a program cannot give a file a
// second name.
const fuse_lowlevel_ops kOperations = [] {
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.forget = Forget;
  ops.getattr = GetAttr;
  ops.setattr = SetAttr;
  ops.mkdir = MakeDirectory;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDirectory;
  ops.rename = Rename;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = FileSync;
  ops.opendir = OpenDirectory;
  ops.readdir = ReadDirectory;
  ops.releasedir = ReleaseDirectory;
  ops.fsyncdir = DirectorySync;
  ops.statfs = StatFs;
  ops.create = Create;
  return ops;
}();

}  // namespace

// One mount: the FUSE session and the thread that serves it until it is told to stop.
class PowerCutFs::Session {
 public:
  // Each failure undoes the steps before it by hand, since no destructor runs for an object whose
  // constructor throws.
  Session(const std::filesystem::path& mount_point, State* state) {
    const char* argv[] = {"power-cut-fs", "-o", "fsname=power-cut-fs"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session_ = fuse_session_new(&args, &kOperations, sizeof kOperations, state);
    fuse_opt_free_args(&args);  // what the parsing allocated
    if (session_ == nullptr) throw std::runtime_error("power-cut fs: cannot start a FUSE session");
    if (fuse_session_mount(session_, mount_point.c_str()) != 0) {
      fuse_session_destroy(session_);
      throw std::runtime_error("power-cut fs: cannot mount on " + mount_point.string() +
                               " (FUSE needs /dev/fuse and the right to mount)");
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
      fuse_session_unmount(session_);
      fuse_session_destroy(session_);
      throw std::runtime_error("power-cut fs: pipe");
    }
    // Started last: the thread uses the session and the pipe from its first moment.
    server_ = std::thread([this] { Serve(); });
  }

  ~Session() {
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    // The thread must be gone before the session it reads from is destroyed.
    server_.join();
    // Closing the channel fails whatever still waits for an answer; then the unmount.
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  // Requests are handled one at a time on this thread; the mutex is there for the test's calls
  // beside them.
  void Serve() {
    fuse_buf buffer{};
    for (;;) {
      pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const int got = fuse_session_receive_buf(session_, &buffer);
      if (got == -EINTR || got == -EAGAIN) continue;
      if (got <= 0) break;
      fuse_session_process_buf(session_, &buffer);
    }
    // libfuse allocates the memory at the first receive and uses it again for later ones.
    std::free(buffer.mem);
  }

  fuse_session* session_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread server_;
};

std::optional<std::string> PowerCutFs::Unavailable() {
  // Worked out once per process by a real mount on a temporary directory, as access to /dev/fuse
  // does not mean that mounting is allowed.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      return std::string("FUSE is not available: /dev/fuse: ") + std::strerror(errno);
    }
    try {
      TempDir probe;
      PowerCutFs fs(probe.path());
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::nullopt;
  }();
  return reason;
}

PowerCutFs::PowerCutFs(std::filesystem::path mount_point)
    : PowerCutFs(std::move(mount_point), Options{}) {}

PowerCutFs::PowerCutFs(std::filesystem::path mount_point, Options options)
    : mount_point_(std::move(mount_point)), options_(options), state_(std::make_unique<State>()) {
  state_->renumber = options_.renumber;
  Node& root = state_->nodes[kRoot];
  root.directory = true;
  root.mode = root.disk_mode = 0755;
  root.links = 1;
  root.mtime = root.ctime = root.disk_mtime = root.disk_ctime = Now();
  Mount();
}

// Ends the serving thread while the State it uses still exists, whatever order the members have.
PowerCutFs::~PowerCutFs() { Unmount(); }

void PowerCutFs::Mount() { session_ = std::make_unique<Session>(mount_point_, state_.get()); }

void PowerCutFs::Unmount() { session_.reset(); }

void PowerCutFs::SetMachine(pid_t pid) {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  state_->machine = pid;
  // A machine named after its power went (a cut armed before it started) goes too.
  if (state_->cut && pid > 0) kill(pid, SIGKILL);
}

void PowerCutFs::CutBefore(Moment moment) {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  state_->armed = std::move(moment);
  // Counting starts anew: operations made before this call do not count towards nth.
  state_->armed_seen = 0;
}

void PowerCutFs::Cut() {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  state_->CutLocked("by the test");
}

bool PowerCutFs::WaitForCut(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A cut that has already happened returns true at once, so nothing is missed by waiting late.
  return state_->cut_changed.wait_for(lock, timeout, [this] { return state_->cut; });
}

bool PowerCutFs::cut() const {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->cut;
}

void PowerCutFs::Reboot(Loss loss, uint32_t seed) {
  {
    const std::lock_guard<std::mutex> guard(state_->mutex);
    // Does nothing if the power is already off; otherwise this is the cut, and the machine is
    // killed.
    state_->CutLocked("for a reboot");
  }
  // Without the lock: Unmount joins the serving thread, which may be waiting for that lock in a
  // handler.
  Unmount();
  {
    const std::lock_guard<std::mutex> guard(state_->mutex);
    State& state = *state_;
    state.nodes = state.Recover(state.image, loss, seed);
    state.image.clear();
    state.cut = false;
    state.powered = true;
    // Armed moments, failures and limits end with the reboot; counts and history go on.
    state.armed.reset();
    state.failing_flushes.clear();
    state.space_left.reset();
    state.open_directories.clear();
    ++state.generation;
    state.Note("reboot " + std::to_string(state.generation) +
               (loss == Loss::kSome ? ", seed " + std::to_string(seed) : ""));
  }
  // Last, because requests come in as soon as the mount is there.
  Mount();
}

void PowerCutFs::Sync() {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  // Goes past Enter: it is not counted, cannot be a moment and ignores failing flushes. Pages
  // already lost stay lost.
  for (auto& [id, node] : state_->nodes) {
    node.disk_data = WithPagesOf(node.data, node.disk_data, node.lost_pages);
    node.disk_entries = node.entries;
    node.unflushed.clear();
    node.disk_mtime = node.mtime;
    node.disk_ctime = node.ctime;
    node.disk_mode = node.mode;
  }
  state_->Note("sync");
}

// The file is in view and on the disk at once, with no operation counted, as if it had been there
// all along. It goes in the root only, and a name already taken throws.
void PowerCutFs::PutFile(const std::string& name, const std::string& contents) {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  State& state = *state_;
  Node& root = state.nodes.at(kRoot);
  if (root.entries.count(name) != 0) throw std::logic_error("power-cut fs: " + name + " exists");
  const Id id = state.next_id++;
  Node& node = state.nodes[id];
  node.name = name;
  node.links = 1;
  node.data = node.disk_data = contents;
  node.mtime = node.ctime = node.disk_mtime = node.disk_ctime = Now();
  root.entries[name] = root.disk_entries[name] = id;
}

void PowerCutFs::FailFlushes(const std::string& name, int count) {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  // Replaces the number left from an earlier call. The empty name means the root directory here,
  // not every file.
  state_->failing_flushes[name] = count;
}

void PowerCutFs::LimitSpace(uint64_t bytes, const std::string& name) {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  state_->space_left = bytes;
  state_->space_name = name;
}

int PowerCutFs::Count(Op op, const std::string& name) const {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  const auto found = state_->counts.find({op, name});
  return found == state_->counts.end() ? 0 : found->second;
}

std::string PowerCutFs::History() const {
  const std::lock_guard<std::mutex> guard(state_->mutex);
  std::string text;
  for (const std::string& line : state_->history) text += line + "\n";
  return text;
}

}  // namespace kvspl::test
