/*
 * Checks the journal's byte format, the decision taken for each ticket when an agent starts, and
 * the journal object at work on real files. The format tests build journals in memory from sample
 * records, cut or patch the bytes, and compare what ParseJournal returns with offsets known
 * beforehand. The recovery test feeds conditions and entries straight to DecideRecovery and
 * touches no disk. The fixture tests play successive agents in a temporary directory: load,
 * rewrite, take keys, record, drop the journal, then load it again. In them Rewrite follows the
 * first Load before anything is recorded.
 */
#include "kspooler/spool_journal.h"

#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_recovery.h"
#include "kspooler/journal_format.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using Condition = SpoolJournal::Condition;
using State = SpoolJournal::State;

// Only the name varies in the key; the three numbers after it are fixed. Two records built for the
// same name therefore have equal keys, which lets a test get an expected key by building another
// record.
JournalRecord Record(JournalRecordKind kind, std::u16string name, uint64_t bytes = 0,
                     JobEnding ending = JobEnding::kFailed, int64_t time = 0) {
  JournalRecord record;
  record.kind = kind;
  record.ending = ending;
  record.key = {std::move(name), 1234567, 5816, 1700000000123456789};
  record.bytes = bytes;
  record.time = time;
  return record;
}

// Serves both as a sample value and as a lower bound for the times a running journal writes, so it
// must stay in the past and in the journal's own time unit.
constexpr int64_t kSomeTime = 1700000100987654321;

// A journal of six records and the offsets where each record starts and the file ends: each
// kind, an ending without a time as earlier agents wrote it and one with.
struct Sample {
  std::string bytes;
  // Holds one entry more than there are records: record i takes the bytes from boundaries[i] up to
  // boundaries[i + 1], and boundaries[0] is also the size of the header.
  std::vector<size_t> boundaries;
};

// The order matters to the tests, which address records by index: 1 and 3 are endings without a
// time, 4 and 5 carry one. The accented name checks that names are kept in 16-bit units: its 10
// units take 20 bytes.
Sample SixRecords() {
  Sample sample{EncodeJournalHeader(99), {}};
  for (const JournalRecord& record :
       {Record(JournalRecordKind::kStarted, u"JOB1.TKT"),
        Record(JournalRecordKind::kEnded, u"JOB1.TKT", 4096, JobEnding::kBoundReached),
        Record(JournalRecordKind::kDataDelivered, u"R\u00e9sum\u00e9.tkt", 5000),
        Record(JournalRecordKind::kEnded, u"R\u00e9sum\u00e9.tkt", 4096, JobEnding::kDelivered),
        Record(JournalRecordKind::kAwaitingPrinter, u"PJL.TKT", 6000, JobEnding::kFailed,
               kSomeTime),
        Record(JournalRecordKind::kEnded, u"PJL.TKT", 6000, JobEnding::kFailed, kSomeTime + 1)}) {
    // Taken before the record is appended, so this is where it starts.
    sample.boundaries.push_back(sample.bytes.size());
    sample.bytes += EncodeJournalRecord(record);
  }
  // Closes the last record, so that its end can be looked up like that of the others.
  sample.boundaries.push_back(sample.bytes.size());
  return sample;
}

TEST(JournalFormatTest, RecordsComeBackAsWritten) {
  const Sample sample = SixRecords();
  const ParsedJournal parsed = ParseJournal(sample.bytes);
  EXPECT_TRUE(parsed.headerRead);
  EXPECT_EQ(parsed.directoryIndex, 99u);
  EXPECT_EQ(parsed.damage, "");
  // All bytes must be accounted for; a reader that stopped early without reporting damage would
  // show here.
  EXPECT_EQ(parsed.readBytes, sample.bytes.size());
  ASSERT_EQ(parsed.records.size(), 6u);
  EXPECT_EQ(parsed.records[0].kind, JournalRecordKind::kStarted);
  EXPECT_EQ(parsed.records[1].kind, JournalRecordKind::kEnded);
  EXPECT_EQ(parsed.records[1].ending, JobEnding::kBoundReached);
  EXPECT_EQ(parsed.records[1].bytes, 4096u);
  EXPECT_EQ(parsed.records[2].kind, JournalRecordKind::kDataDelivered);
  EXPECT_EQ(parsed.records[2].bytes, 5000u);
  EXPECT_EQ(parsed.records[3].kind, JournalRecordKind::kEnded);
  EXPECT_EQ(parsed.records[3].ending, JobEnding::kDelivered);
  EXPECT_EQ(parsed.records[3].key, Record(JournalRecordKind::kEnded, u"R\u00e9sum\u00e9.tkt").key);
  EXPECT_EQ(parsed.records[3].time, 0) << "an ending of an earlier agent has no time";
  EXPECT_EQ(parsed.records[4].kind, JournalRecordKind::kAwaitingPrinter);
  EXPECT_EQ(parsed.records[4].bytes, 6000u);
  EXPECT_EQ(parsed.records[4].time, kSomeTime);
  EXPECT_EQ(parsed.records[5].kind, JournalRecordKind::kEnded);
  EXPECT_EQ(parsed.records[5].ending, JobEnding::kFailed);
  EXPECT_EQ(parsed.records[5].time, kSomeTime + 1);
  // Timed records are longer by their time, and an ending with one is of kind 5 on the disk.
  EXPECT_EQ(sample.boundaries[6] - sample.boundaries[5], 52u + 2 * 7);
  // Byte 4 is the kind, right after the four bytes of length. One kind in memory, kEnded, has two
  // on the disk: 5 when a time follows and 2 when none does, so journals with untimed endings stay
  // readable.
  EXPECT_EQ(sample.bytes[sample.boundaries[5] + 4], 5);
  EXPECT_EQ(sample.bytes[sample.boundaries[3] + 4], 2);
}

// A power cut may leave any prefix of the last write: whatever the cut, the records before it
// are read, the cut one is not, and the reader says where it stopped.
TEST(JournalFormatTest, ACutAtEveryByteKeepsTheWholeRecordsBeforeIt) {
  const Sample sample = SixRecords();
  const size_t records = sample.boundaries.size() - 1;
  // Runs from the empty file to the whole one, both included.
  for (size_t length = 0; length <= sample.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    const ParsedJournal parsed = ParseJournal(std::string_view(sample.bytes).substr(0, length));
    EXPECT_EQ(parsed.headerRead, length >= kJournalHeaderSize);
    // Counts the records that end at or before the cut. With a cut one byte short of
    // boundaries[2], only the first record ends in time and whole is 1.
    size_t whole = 0;
    while (whole < records && sample.boundaries[whole + 1] <= length) ++whole;
    EXPECT_EQ(parsed.records.size(), whole);
    // A cut exactly between two records cannot be told from a journal that simply ends there, so
    // it is not damage; nor is a header with no records. Inside the header whole is 0 and the
    // length is below boundaries[0], so damage is expected.
    const bool at_boundary = length == sample.boundaries[whole];
    EXPECT_EQ(parsed.damage.empty(), at_boundary) << parsed.damage;
    if (parsed.headerRead) {
      // The bytes read end where the last whole record ends, not where the file was cut.
      EXPECT_EQ(parsed.readBytes, sample.boundaries[whole]);
    }
  }
}

// Record fields rewritten with a fresh checksum: sound in form, unsound in meaning.
std::string Resealed(std::string record, size_t offset, char value) {
  record[offset] = value;
  // The checksum covers the whole record, length field included, except its own four bytes at the
  // end.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(record.data()),
                          static_cast<uInt>(record.size() - 4));
  // Lowest byte first: a checksum of 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) record[record.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  return record;
}

// Each damaged journal with a readable header begins with one sound record, so the test can check
// both the reason given and that the reading kept what came before it.
TEST(JournalFormatTest, DamageStopsTheReadingThere) {
  const std::string header = EncodeJournalHeader(7);
  const std::string first = EncodeJournalRecord(Record(JournalRecordKind::kStarted, u"A.TKT"));
  const std::string second =
      EncodeJournalRecord(Record(JournalRecordKind::kEnded, u"A.TKT", 0, JobEnding::kFailed));
  const std::string timed = EncodeJournalRecord(
      Record(JournalRecordKind::kEnded, u"A.TKT", 0, JobEnding::kFailed, kSomeTime));
  std::string untimed = timed;
  // A timed record for the 5-unit name is 52 + 2 * 5 = 62 bytes: 40 fixed, 8 of time at 40 to 47,
  // 10 of name, 4 of checksum. Clearing the time leaves the length right, so the missing time is
  // the only thing wrong.
  for (size_t i = 40; i < 48; ++i) untimed = Resealed(untimed, i, 0);
  std::string flipped = second;
  // Changed without resealing, so that the checksum is what catches it.
  flipped[20] ^= 0x01;
  // The patched rows change byte 4 (kind), 5 (ending) or 6 (name length) and reseal, so the checks
  // behind the checksum are reached. A name length of 3 calls for 44 + 6 = 50 bytes where the
  // record has 54; kind 4 calls for 52 + 10 = 62 where it has 54. The absurd length is stored
  // lowest byte first, so ff ff ff 7f reads as 2147483647.
  const struct {
    const char* what;
    std::string bytes;
    std::string damage;
  } cases[] = {
      {"empty", "", "empty"},
      {"garbage header", std::string(40, 'x'), "unrecognised header"},
      {"a flipped bit", header + first + flipped + first, "record checksum mismatch"},
      {"unknown kind", header + first + Resealed(second, 4, 6), "unknown record kind 6"},
      {"awaiting the printer without its time", header + first + Resealed(first, 4, 4),
       "record length does not match its name"},
      {"an ending of kind 5 without a time", header + first + untimed,
       "no time on a record of kind 5"},
      {"data delivered with an ending", header + first + Resealed(second, 4, 3),
       "ending on a record of kind 3"},
      {"unknown ending", header + first + Resealed(second, 5, 8), "unknown ending 8"},
      {"name length", header + first + Resealed(second, 6, 3),
       "record length does not match its name"},
      {"absurd length", header + first + std::string("\xff\xff\xff\x7f", 4) + first,
       "record length 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedJournal parsed = ParseJournal(c.bytes);
    EXPECT_EQ(parsed.damage, c.damage);
    // The empty and the garbage journal have no header to read and are checked for their damage
    // text only.
    if (parsed.headerRead) {
      // Some rows put another sound record after the damage. A count of one shows that the reader
      // does not skip ahead and resume there, since past a bad record it has no reliable place to
      // start.
      ASSERT_EQ(parsed.records.size(), 1u) << "the sound record before the damage is kept";
      EXPECT_EQ(parsed.readBytes, header.size() + first.size());
    }
  }
}

// A recorded ending or delivery decides the ticket even in a damaged journal, because losing later
// records cannot undo it. A bare start, or no entry at all, is acted on only when the journal is
// intact: otherwise the missing part may have held the job's ending, and starting it could print
// it twice.
TEST(JobRecoveryTest, WhatTheJournalProvesDecidesEachTicket) {
  // The ending in an entry that has not ended is filler; the state is what counts.
  const auto started = std::optional<SpoolJournal::Entry>({State::kStarted, JobEnding::kFailed, 0});
  const auto ended = std::optional<SpoolJournal::Entry>({State::kEnded, JobEnding::kDelivered, 77});
  const auto at_device =
      std::optional<SpoolJournal::Entry>({State::kDataDelivered, JobEnding::kFailed, 77});
  const auto awaiting = std::optional<SpoolJournal::Entry>(
      {State::kAwaitingPrinter, JobEnding::kFailed, 77, kSomeTime});
  const std::optional<SpoolJournal::Entry> none;
  // The first field chooses between restarting and failing an interrupted job; the second is the
  // greatest age at which an unseen ticket is still started.
  const RecoveryPolicy restart{true, 86400};
  const RecoveryPolicy fail{false, 86400};
  // An age bound of 0 means no bound, not that every ticket is too old.
  const RecoveryPolicy unbounded{true, 0};
  const struct {
    const char* what;
    Condition condition;
    std::optional<SpoolJournal::Entry> entry;
    // Matters only for tickets the journal has not seen: a started job is restarted at 999999 too.
    // The bound is inclusive, so 86400 starts and 86401 is left alone, and a negative age, from a
    // ticket dated in the future, counts as new.
    int64_t age;
    RecoveryPolicy policy;
    RecoveryAction action;
  } cases[] = {
      {"ended", Condition::kIntact, ended, 10, restart, RecoveryAction::kNothing},
      {"ended, damaged", Condition::kDamaged, ended, 10, restart, RecoveryAction::kNothing},
      {"started", Condition::kIntact, started, 10, restart, RecoveryAction::kRestart},
      {"started, old", Condition::kIntact, started, 999999, restart, RecoveryAction::kRestart},
      {"started, fail", Condition::kIntact, started, 10, fail, RecoveryAction::kFailInterrupted},
      {"started, damaged", Condition::kDamaged, started, 10, restart, RecoveryAction::kLeaveAlone},
      {"data delivered", Condition::kIntact, at_device, 10, restart, RecoveryAction::kEndDelivered},
      {"data delivered, fail", Condition::kIntact, at_device, 10, fail,
       RecoveryAction::kEndDelivered},
      {"data delivered, damaged", Condition::kDamaged, at_device, 10, restart,
       RecoveryAction::kEndDelivered},
      {"awaiting the printer", Condition::kIntact, awaiting, 10, fail,
       RecoveryAction::kEndDelivered},
      {"awaiting the printer, damaged", Condition::kDamaged, awaiting, 10, restart,
       RecoveryAction::kEndDelivered},
      {"unseen", Condition::kIntact, none, 86400, restart, RecoveryAction::kStart},
      {"unseen, old", Condition::kIntact, none, 86401, restart, RecoveryAction::kLeaveAlone},
      {"unseen, no bound", Condition::kIntact, none, 999999, unbounded, RecoveryAction::kStart},
      {"unseen, written ahead", Condition::kIntact, none, -5, restart, RecoveryAction::kStart},
      {"unseen, damaged", Condition::kDamaged, none, 10, restart, RecoveryAction::kLeaveAlone},
      {"no journal", Condition::kMissing, none, 10, restart, RecoveryAction::kLeaveAlone},
      {"another's", Condition::kForeign, none, 10, restart, RecoveryAction::kLeaveAlone},
      {"off", Condition::kDisabled, none, 10, restart, RecoveryAction::kLeaveAlone},
  };
  for (const auto& c : cases) {
    const RecoveryDecision decision = DecideRecovery(c.condition, c.entry, c.age, c.policy);
    EXPECT_EQ(decision.action, c.action) << c.what;
    // A cause for each ending given now other than delivered, whose line has none.
    const bool cause =
        c.action == RecoveryAction::kFailInterrupted || c.action == RecoveryAction::kLeaveAlone;
    EXPECT_EQ(decision.cause.empty(), !cause) << c.what << ": " << decision.cause;
    // Only a job whose printer was to confirm it is ended unconfirmed.
    EXPECT_EQ(decision.unconfirmed, c.entry && c.entry->state == State::kAwaitingPrinter) << c.what;
  }
}

class SpoolJournalTest : public ::testing::Test {
 protected:
  // Static and given the directory, so that a test can also load a journal from a second one. The
  // trailing slash belongs to the text Load is given here.
  static CKString Slashed(const TempDir& dir) {
    CKString text = Path(dir.path());
    text += u"/";
    return text;
  }
  CKString Directory() const { return Slashed(dir_); }
  std::filesystem::path JournalFile() const { return dir_ / "kvsplTU.journal"; }

  // The framework builds a new fixture for each test, so no test sees another's journal or
  // tickets.
  TempDir dir_;
};

TEST_F(SpoolJournalTest, WhatOneAgentRecordsTheNextReads) {
  WriteFile(dir_ / "A.TKT", "a");
  WriteFile(dir_ / "B.TKT", "bb");
  WriteFile(dir_ / "C.TKT", "ccc");
  WriteFile(dir_ / "D.TKT", "dddd");
  WriteFile(dir_ / "E.TKT", "eeeee");
  auto first = SpoolJournal::Load(Directory());
  EXPECT_EQ(first->condition(), Condition::kMissing);
  first->Rewrite();
  const auto a = first->KeyOf(u"A.TKT");
  const auto b = first->KeyOf(u"B.TKT");
  const auto c = first->KeyOf(u"C.TKT");
  const auto d = first->KeyOf(u"D.TKT");
  const auto e = first->KeyOf(u"E.TKT");
  ASSERT_TRUE(a && b && c && d && e);
  first->RecordStarted(*a);
  first->RecordStarted(*b);
  first->RecordEnded(*b, JobEnding::kDelivered, 2);
  // C is ended without having been started: an ending needs no earlier record.
  first->RecordEnded(*c, JobEnding::kNoTransport, 0);
  first->RecordStarted(*d);
  first->RecordDataDelivered(*d, 4);
  first->RecordStarted(*e);
  // The last argument marks the job as waiting for its printer to confirm, so it reads back as
  // kAwaitingPrinter where D reads back as kDataDelivered.
  first->RecordDataDelivered(*e, 5, true);
  // The first agent is gone before the next one loads the same file.
  first.reset();

  // Read as appended, and again as the next start rewrites it.
  std::vector<int64_t> times;
  for (const char* as : {"appended", "rewritten"}) {
    SCOPED_TRACE(as);
    const auto second = SpoolJournal::Load(Directory());
    EXPECT_EQ(second->condition(), Condition::kIntact) << second->trouble();
    EXPECT_EQ(second->Find(*a)->state, State::kStarted);
    EXPECT_EQ(second->Find(*b)->ending, JobEnding::kDelivered);
    EXPECT_EQ(second->Find(*b)->bytes, 2u);
    EXPECT_TRUE(second->HasEnding(*c));
    EXPECT_EQ(second->Find(*c)->ending, JobEnding::kNoTransport);
    EXPECT_EQ(second->Find(*d)->state, State::kDataDelivered);
    EXPECT_EQ(second->Find(*d)->bytes, 4u);
    EXPECT_FALSE(second->HasEnding(*d));
    EXPECT_EQ(second->Find(*e)->state, State::kAwaitingPrinter);
    EXPECT_EQ(second->Find(*e)->bytes, 5u);
    // Endings and the wait for a printer carry their time, and a rewrite keeps it.
    EXPECT_GT(second->Find(*e)->time, kSomeTime);
    EXPECT_GT(second->Find(*b)->time, kSomeTime);
    // The first pass fills this in, and the second compares with it. A rewrite that stamped its
    // own time would pass the lower bounds above but fail here.
    if (times.empty()) times = {second->Find(*b)->time, second->Find(*e)->time};
    EXPECT_EQ(times, (std::vector<int64_t>{second->Find(*b)->time, second->Find(*e)->time}));
    // On the first pass this produces the file that the second pass reads.
    second->Rewrite();
  }
}

TEST_F(SpoolJournalTest, ARewriteKeepsOnlyTicketsStillThereAsTheyWere) {
  for (const char* name : {"GONE.TKT", "SAME.TKT", "ANEW.TKT"}) WriteFile(dir_ / name, name);
  auto journal = SpoolJournal::Load(Directory());
  journal->Rewrite();
  for (const char16_t* name : {u"GONE.TKT", u"SAME.TKT", u"ANEW.TKT"}) {
    journal->RecordEnded(*journal->KeyOf(name), JobEnding::kDelivered, 1);
  }
  // Taken while the journal still holds all three records, to be compared with the one that
  // survives.
  const auto same = journal->KeyOf(u"SAME.TKT");
  std::filesystem::remove(dir_ / "GONE.TKT");
  // The name used again for a new ticket: another file, a new job.
  std::filesystem::remove(dir_ / "ANEW.TKT");
  // The old content was 8 bytes and this is 31, so the two tickets differ in size as well as in
  // being separate files.
  WriteFile(dir_ / "ANEW.TKT", "a new ticket under the old name");
  journal->Rewrite();
  journal.reset();

  // The file itself is parsed, because looking up keys in a loaded journal would not show stale
  // records left on the disk.
  const ParsedJournal parsed = ParseJournal(ReadFile(JournalFile()));
  EXPECT_EQ(parsed.damage, "");
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].key, *same);
  const auto reloaded = SpoolJournal::Load(Directory());
  EXPECT_FALSE(reloaded->Find(*reloaded->KeyOf(u"ANEW.TKT")));
}

TEST_F(SpoolJournalTest, ACutOrForeignJournalSaysSo) {
  WriteFile(dir_ / "A.TKT", "a");
  auto journal = SpoolJournal::Load(Directory());
  journal->Rewrite();
  const auto a = journal->KeyOf(u"A.TKT");
  journal->RecordEnded(*a, JobEnding::kDelivered, 1);
  // A second record for the same ticket, there to be cut, so that the ending before it stays
  // whole.
  journal->RecordStarted(*journal->KeyOf(u"A.TKT"));
  journal.reset();
  const std::string whole = ReadFile(JournalFile());

  WriteFile(JournalFile(), whole.substr(0, whole.size() - 3));
  auto cut = SpoolJournal::Load(Directory());
  EXPECT_EQ(cut->condition(), Condition::kDamaged);
  // The last record is 44 + 2 * 5 = 54 bytes long, and the damage is reported where it starts, not
  // where the file now ends.
  EXPECT_EQ(cut->trouble(), "damaged at byte " + std::to_string(whole.size() - 44 - 2 * 5) +
                                " of " + std::to_string(whole.size() - 3) + ": record cut short");
  EXPECT_TRUE(cut->HasEnding(*a)) << "the whole record before the cut holds";

  // A copy in another directory, tickets and all, is not that directory's account.
  TempDir elsewhere;
  std::filesystem::copy(dir_.path(), elsewhere.path(),
                        std::filesystem::copy_options::overwrite_existing);
  // The uncut bytes are written, so that a torn record cannot be what the next load objects to.
  WriteFile(elsewhere / "kvsplTU.journal", whole);
  const auto foreign = SpoolJournal::Load(Slashed(elsewhere));
  EXPECT_EQ(foreign->condition(), Condition::kForeign);
}

// A journal that cannot be written (here its temporary name is taken by a directory) must not be
// left behind as a whole account: it goes, and the agent goes on knowing in memory only.
TEST_F(SpoolJournalTest, AJournalThatCannotBeWrittenIsRemoved) {
  WriteFile(dir_ / "A.TKT", "a");
  auto earlier = SpoolJournal::Load(Directory());
  earlier->Rewrite();
  earlier.reset();
  std::filesystem::create_directory(dir_ / "kvsplTU.journal.new");
  // Something inside keeps the directory from being removed as an empty one would be, so the
  // temporary name stays blocked.
  std::filesystem::create_directory(dir_ / "kvsplTU.journal.new" / "in the way");

  auto journal = SpoolJournal::Load(Directory());
  // The earlier journal reads as intact, and that is the danger: left in place, it would tell the
  // next agent that tickets handled from now on were never seen, and they would be started again.
  EXPECT_EQ(journal->condition(), Condition::kIntact);
  testing::internal::CaptureStderr();
  journal->Rewrite();
  const auto a = journal->KeyOf(u"A.TKT");
  journal->RecordEnded(*a, JobEnding::kDelivered, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("kvsplTU: cannot write the journal ")) << said;
  EXPECT_TRUE(said.ends_with("; it was removed, and the agent goes on without it\n")) << said;
  EXPECT_FALSE(std::filesystem::exists(JournalFile()));
  // The ending was recorded after the file was given up, so it can only come from memory.
  EXPECT_TRUE(journal->HasEnding(*a));
}

}  // namespace
}  // namespace kvspl::test
