// PowerCutFs: a file system that forgets, at a power cut, whatever was not flushed.
//
// A page cache survives a killed process, so killing the agent never shows what a power cut
// does: every write that was not flushed is lost, in any order, directory entries included. This
// file system keeps two states of everything, and a cut throws one of them away:
//
//   what the system shows   every write, create, rename and removal, at once
//   what the disk holds     a file's data, size and times as of its last fsync or fdatasync;
//                           a directory's names as of its own last fsync (a file's flush does
//                           not make its name durable, nor does a rename flush anything)
//
// It is served over FUSE (libfuse3, low-level API) by a thread of the test process, mounted on an
// empty directory of the test; the disk is a model in the test's memory, so a cut is exact and
// costs nothing. Agents, writers and the test itself use the mount like any directory.
//
//   PowerCutFs fs(agent.spool_dir());                       // mounted, empty
//   fs.SetMachine(agent.pid());                             // dies with the power
//   fs.CutBefore({PowerCutFs::Op::kRename, "kvsplTU.journal.new"});
//   ... the agent goes to rename its journal: the power goes first ...
//   ASSERT_TRUE(fs.WaitForCut());
//   agent.WaitExit();
//   fs.Reboot();                                            // what the disk held, mounted again
//
// The cut. Cut() now, or CutBefore(moment): when the moment's operation arrives, before it has
// any effect. The disk is frozen at that instant, the machine's process (SetMachine) is killed
// (SIGKILL), and every later operation fails with EIO until Reboot, so nothing done after the
// cut counts. Name the machine before arming a moment it may reach.
//
// The reboot unmounts, makes the state the disk held the one the system shows, and mounts again
// on the same directory. What the disk held of what was not flushed (Loss):
//   kUnflushed  nothing: the disk exactly as the flushes left it
//   kSome       a part chosen by the seed, as a disk's cache writes back in any order: every page
//               (4 KiB) changed since the file's last flush has its new or its old contents, the
//               size is the old or the new one, and the last new page may be torn (only its
//               first 512-byte sectors new); a directory keeps a chosen number of its changes
//               since its last flush, the earliest first, as a journaling file system commits
//               them in order
//
// Faults:
//   FailFlushes   the next flushes of a file (or directory) fail with EIO, and, as Linux does
//                 after a failed writeback, the pages they failed to write count as clean: a
//                 later flush that succeeds does not write them, so a program that flushes again
//                 and trusts the answer has lost data without knowing it
//   LimitSpace    files (or one file) may grow by so many bytes more; a write beyond gets what
//                 fits, then ENOSPC
//
// Numbering: a file keeps its inode number across reboots, or (Options::renumber) gets a new
// one at each mount, as a FUSE file system without stable inode numbers, or a CIFS share
// mounted with noserverino, gives; the root keeps number 1 either way, as FUSE's root does.
//
// Mounting needs /dev/fuse and the right to mount (root, or fusermount3 from the fuse3
// package); Unavailable() says why it cannot be done here, for a test to skip with the reason.

#ifndef KVSPL_TESTS_SUPPORT_POWER_CUT_FS_H_
#define KVSPL_TESTS_SUPPORT_POWER_CUT_FS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kvspl::test {

class PowerCutFs {
 public:
  // The operations a moment names. kAny is every operation that changes or flushes something.
  enum class Op { kAny, kCreate, kWrite, kFlush, kFlushDirectory, kRename, kRemove };

  // The `nth` operation of kind `op`, counted from the call that names the moment, on the file
  // or directory called `name` (for a rename: either name; the root directory is ""), or on
  // anything when `name` is empty.
  struct Moment {
    Op op = Op::kAny;
    std::string name;
    int nth = 1;
  };

  enum class Loss { kUnflushed, kSome };

  struct Options {
    bool renumber = false;
  };

  // Why no FUSE file system can be mounted here; nothing when one can (tried once, by mounting
  // one).
  static std::optional<std::string> Unavailable();

  // Mounts an empty file system on `mount_point`, an existing empty directory. Throws when it
  // cannot.
  explicit PowerCutFs(std::filesystem::path mount_point);
  PowerCutFs(std::filesystem::path mount_point, Options options);
  // Unmounts; nothing is left behind.
  ~PowerCutFs();
  PowerCutFs(const PowerCutFs&) = delete;
  PowerCutFs& operator=(const PowerCutFs&) = delete;

  const std::filesystem::path& path() const { return mount_point_; }

  // The process that dies at the cut (0: none); at once when the power has gone already.
  void SetMachine(pid_t pid);

  // Arms a cut for `moment` (one at a time: a later call replaces it).
  void CutBefore(Moment moment);
  void Cut();
  bool WaitForCut(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool cut() const;

  // After a cut (a reboot without one cuts first): see the file comment. Throws when the file
  // system cannot be mounted again.
  void Reboot(Loss loss = Loss::kUnflushed, uint32_t seed = 0);

  // Everything the system shows goes to the disk, as `sync` or the system's periodic writeback
  // does.
  void Sync();
  // A file `name` in the root directory, on the disk as if written and flushed long ago; quicker
  // than writing it through the mount, for a test that needs many.
  void PutFile(const std::string& name, const std::string& contents);

  // The next `count` flushes of the file or directory `name` ("" for the root directory) fail.
  void FailFlushes(const std::string& name, int count = 1);
  // Files may grow by `bytes` more in all from now on. With a `name`, only the file of that name
  // finds the disk full (and only its growth counts), so that a test can time the full disk to
  // one file's writes whatever else is written meanwhile.
  void LimitSpace(uint64_t bytes, const std::string& name = {});

  // How many operations of kind `op` on `name` (empty: anything) there were since the mount.
  int Count(Op op, const std::string& name = {}) const;
  // The last operations, one a line, for failure messages.
  std::string History() const;

  struct Node;
  struct State;

 private:
  class Session;

  void Mount();
  void Unmount();

  const std::filesystem::path mount_point_;
  const Options options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Session> session_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_POWER_CUT_FS_H_
