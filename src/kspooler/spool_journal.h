// SpoolJournal: what the agent knows of the jobs in its spool directory beyond its own life, so
// that a job is neither lost nor printed twice when an agent dies, is killed or the machine
// stops.
//
// The journal is the file "kvsplTU.journal" in the spool directory itself: it survives a reboot
// with the spool files, and it belongs to the directory whatever spelling of its path an agent
// was given. Its format is in journal_format.h. For every job it records, each on the disk
// before the step it guards is taken:
//
//   started         before the delivery's first byte goes out (once the job holds the device
//                   lock), or before the message shown instead of printing
//   data delivered  once every byte of the job is at the device or service, which the
//                   transport tells (print_class.h): a network printer has acknowledged them
//                   all, a USB device has taken the last, the cloud service has accepted the
//                   upload; before the transport's end (the pause after the data, the close,
//                   the confirmation)
//   awaiting the    the same for a job the printer is to confirm (pjl_confirmation.h), with the
//   printer         time: the data is all there, the printer's word on the job is still to come
//   ended           the job's ending and its time, before its log line is written and its files
//                   are deleted
//
// A delivery has ended only when the transport says so: for a network printer once it has closed
// the connection after the data. An agent that dies before resets the connection; what the
// printer had acknowledged by then it prints all the same. So a job whose data was all delivered
// is never sent again (the next agent gives it the ending delivered), and one begun and cut off
// before that is sent again from its start.
//
// It never holds a token, a ticket's contents or print data. It stays small: each start writes a
// fresh journal with only the jobs whose ticket is still in the directory, and so does a running
// agent once it has appended a quarter of a megabyte (the new file is written under the name
// "kvsplTU.journal.new", flushed, and renamed over the old one).
//
// Load never fails: what it finds is its condition. A journal that cannot be written (a full
// disk, a failing one) never stops the agent either: it is removed (or, where it cannot be,
// emptied), one line on standard error says so, and the agent goes on without it, so that the
// next agent finds no journal and trusts nothing instead of trusting one that misses records.
// KVSPL_JOURNAL=off (for benchmarks) runs without any journal file.
//
// All calls are safe from any thread.

#ifndef KVSPL_KSPOOLER_SPOOL_JOURNAL_H_
#define KVSPL_KSPOOLER_SPOOL_JOURNAL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ckstring.h"
#include "kspooler/journal_format.h"
#include "kspooler/spool_directory.h"
#include "platform/durable_file.h"

// The journal's file name in the spool directory: no ticket's and no print file's.
inline constexpr const char16_t* kJournalFileName = u"kvsplTU.journal";

class SpoolJournal {
 public:
  enum class Condition {
    kIntact,    // read to its end: what it says holds, and a ticket it does not name was never
                // begun by an agent of this directory
    kMissing,   // there is none (the first start on the directory, or it was removed)
    kDamaged,   // read up to damage (a cut, garbage, unreadable): the records before it hold;
                // what came after is unknown
    kForeign,   // made for another directory (copied or restored): not used
    kDisabled,  // KVSPL_JOURNAL=off
  };

  enum class State { kStarted, kDataDelivered, kAwaitingPrinter, kEnded };
  struct Entry {
    State state = State::kStarted;
    JobEnding ending = JobEnding::kFailed;  // kEnded
    uint64_t bytes = 0;                     // all but kStarted
    // kAwaitingPrinter, kEnded: when, in nanoseconds since 1970-01-01 UTC; 0 for an ending an
    // earlier agent recorded without it.
    int64_t time = 0;
  };

  // Reads the journal of `directory` (the directory text, ending with its separator).
  static std::unique_ptr<SpoolJournal> Load(const CKString& directory);
  ~SpoolJournal();
  SpoolJournal(const SpoolJournal&) = delete;
  SpoolJournal& operator=(const SpoolJournal&) = delete;

  Condition condition() const { return condition_; }
  // What Load found wrong, in words for the log ("damaged at byte 120 of 131: record cut
  // short"); empty for an intact or missing journal.
  const std::string& trouble() const { return trouble_; }
  // The journal's path.
  const CKString& path() const { return path_; }

  // The key of the ticket `name` in the directory as the file is now; nothing when it is gone.
  std::optional<JournalKey> KeyOf(std::u16string_view name) const;
  // The key of the ticket at `ticketPath`, the directory text followed by the ticket's name.
  std::optional<JournalKey> KeyOfTicket(const CKString& ticketPath) const;

  // The entry of the job `key` names: the same name, size and last write (SameJob,
  // journal_format.h); the file's number is not compared, since a reboot may change it.
  std::optional<Entry> Find(const JournalKey& key) const;
  bool HasEnding(const JournalKey& key) const;
  // Every entry, in the order of their keys.
  std::vector<std::pair<JournalKey, Entry>> Entries() const;
  // Takes `entry` for `key` without writing it; the next Rewrite writes it. An ending without a
  // time is given the time of the call.
  void Note(const JournalKey& key, const Entry& entry);

  // Writes a fresh journal: the entries whose ticket is in the directory as they name it, no
  // other. Records made afterwards are appended to it.
  void Rewrite();

  // Each returns once its record is on the disk, or the journal has failed (see above).
  void RecordStarted(const JournalKey& key);
  // `awaitingPrinter`: the printer's word on the job is still to come.
  void RecordDataDelivered(const JournalKey& key, uint64_t bytes, bool awaitingPrinter = false);
  void RecordEnded(const JournalKey& key, JobEnding ending, uint64_t bytes);

 private:
  explicit SpoolJournal(const CKString& directory);
  void Put(const JournalKey& key, const Entry& entry);
  void Record(const JournalRecord& record);
  void RewriteLocked();
  void FailLocked(const std::string& reason);

  SpoolDirectory directory_;
  CKString path_;
  Condition condition_ = Condition::kMissing;
  std::string trouble_;

  mutable std::mutex mutex_;
  std::map<JournalKey, Entry, SameJobOrder> entries_;
  std::unique_ptr<DurableFile> file_;  // null before Rewrite and once the journal failed
  bool failed_ = false;
  size_t appended_ = 0;  // bytes appended since the last Rewrite
};

#endif  // KVSPL_KSPOOLER_SPOOL_JOURNAL_H_
