// The spool journal's file format: a header, then records appended one at a time, each with its
// own checksum, so that a reader can tell every whole record from a cut or damaged one.
//
// All numbers are little-endian. The header (28 bytes):
//
//   offset  width  field
//        0      8  magic "KVSPLJNL"
//        8      4  version, 1
//       12      8  the spool directory's file index (its inode number on Linux): a journal
//                  copied to another directory is not taken for that directory's own
//       20      4  reserved, 0
//       24      4  CRC-32 of bytes 0 to 23
//
// A record (44 + 2n bytes, kinds 4 and 5 52 + 2n):
//
//        0      4  L, the length of the payload: 36 + 2n (kinds 4 and 5: 44 + 2n)
//        4      1  kind: 1 delivery started, 2 ended, 3 data delivered (every byte of the job
//                  is at the device or service; the job has not ended yet), 4 awaiting the
//                  printer (every byte is at the printer, whose word on the job is awaited:
//                  pjl_confirmation.h), 5 ended, with the time
//        5      1  ending (kinds 2 and 5): 1 delivered, 2 failed, 3 no-transport,
//                  4 message-shown, 5 withdrawn, 6 bound-reached, 7 abandoned; 0 for the others
//        6      2  n, the ticket name's length in UTF-16 units, 1 to 259
//        8      8  the ticket file's index (inode number)
//       16      8  the ticket file's size in bytes
//       24      8  the ticket file's last write, nanoseconds since 1970-01-01 UTC
//       32      8  bytes of print data sent (kinds 2 to 5; 0 for kind 1)
//      (40      8  kinds 4 and 5: when the record was made, nanoseconds since 1970-01-01 UTC;
//                  not 0 in kind 5)
//   40 (48)    2n  the ticket's file name, UTF-16LE
//   after it    4  CRC-32 of every byte before it
//
// Kinds 3, 4 and 5 came after the first journals were written, within version 1: a journal
// without them reads as before, and a reader that knows only the earlier kinds takes them for
// damage, which costs a job at most being left alone, never printed twice. A record of kind 5 is
// an ending (kEnded) with its time; an ending without one (time 0) is written as kind 2.
//
// The name and the ticket file's stamp are the job's key: a name used again for a new ticket is a
// new job, because the new file differs in size or time of writing (SameJob below). A record
// never holds anything of a ticket's contents: no printer, no destination, no token.
//
// ParseJournal reads records until the first one that is not whole and sound, and says where and
// why it stopped; it never reads past the bytes given. What it reads is exactly what the encoders
// write: encoding the header and the records it returns gives back the bytes it read.

#ifndef KVSPL_KSPOOLER_JOURNAL_FORMAT_H_
#define KVSPL_KSPOOLER_JOURNAL_FORMAT_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kspooler/job_log.h"

inline constexpr size_t kJournalHeaderSize = 28;
// The longest ticket name a record holds, in UTF-16 units: the longest ticket path's bound.
inline constexpr size_t kJournalMaxNameUnits = 259;

// One job: its ticket's name and the stamp of the ticket file it was read from.
struct JournalKey {
  std::u16string name;
  uint64_t index = 0;
  int64_t size = 0;
  int64_t lastWrite = 0;
  auto operator<=>(const JournalKey&) const = default;
};

// Whether two keys name the same job: the same name, size and last write. The file's index is
// recorded but not compared: some file systems number their files afresh at each mount (FAT,
// many FUSE file systems, CIFS shares mounted with noserverino), and a ticket that a reboot
// renumbered is still the job it was.
inline bool SameJob(const JournalKey& a, const JournalKey& b) {
  return a.name == b.name && a.size == b.size && a.lastWrite == b.lastWrite;
}
// The order of keys in which SameJob keys are equivalent.
struct SameJobOrder {
  bool operator()(const JournalKey& a, const JournalKey& b) const {
    if (a.name != b.name) return a.name < b.name;
    if (a.size != b.size) return a.size < b.size;
    return a.lastWrite < b.lastWrite;
  }
};

enum class JournalRecordKind : uint8_t {
  kStarted = 1,          // the delivery starts now (written before the first byte goes out)
  kEnded = 2,            // the job has its ending (kind 5 on the disk when it has a time)
  kDataDelivered = 3,    // every byte is at the device or service; the ending is still to come
  kAwaitingPrinter = 4,  // every byte is at the printer, which is to tell how the job went
};

struct JournalRecord {
  JournalRecordKind kind = JournalRecordKind::kStarted;
  JobEnding ending = JobEnding::kFailed;  // kEnded only
  JournalKey key;
  uint64_t bytes = 0;  // all but kStarted
  int64_t time = 0;    // kEnded (0: not known), kAwaitingPrinter; ns since 1970-01-01 UTC
};

struct ParsedJournal {
  bool headerRead = false;  // the header is whole, sound and of version 1
  uint64_t directoryIndex = 0;
  std::vector<JournalRecord> records;  // every whole, sound record before `readBytes`
  size_t readBytes = 0;                // the header and those records
  std::string damage;  // empty when every byte was read; else why reading stopped at readBytes
};

std::string EncodeJournalHeader(uint64_t directoryIndex);
// The record's bytes; an empty string when its name does not fit (0 or more than 259 units).
std::string EncodeJournalRecord(const JournalRecord& record);
ParsedJournal ParseJournal(std::string_view bytes);

#endif  // KVSPL_KSPOOLER_JOURNAL_FORMAT_H_
