// The journal across power cuts, on the power-cut file system (support/power_cut_fs.h): an
// agent's life of records, its journal's creation, a job's files removed and the compaction
// after, cut before every file-system operation in turn, and the next agent's reading of what the
// disk kept. Also: flushes that fail and a disk that is full, at each kind of write.
//
// What must hold after every cut: a record that was on the disk before the cut is read back
// (unless its ticket is gone from the disk too, which a compaction may then have dropped); what
// is read back was recorded; a journal whose creation was done is found; and a journal that
// failed, and that the agent then went on without, is never read as intact.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/journal_format.h"
#include "kspooler/spool_journal.h"
#include "support/power_cut_fs.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using Condition = SpoolJournal::Condition;
using Loss = PowerCutFs::Loss;
using Op = PowerCutFs::Op;
using State = SpoolJournal::State;

#define SKIP_WITHOUT_FUSE() \
  if (const auto why = PowerCutFs::Unavailable()) GTEST_SKIP() << *why

CKString DirectoryText(const fs::path& root) {
  CKString text = Path(root);
  text += u"/";
  return text;
}

std::string Utf8(const std::u16string& name) { return CKString(name).ToUtf8(); }

// KVSPL_POWER_CUT_SWEEP=N, for a run by hand: every cut point with N seeds each, where the
// default run takes a few.
int SweepSeeds() {
  const char* value = std::getenv("KVSPL_POWER_CUT_SWEEP");
  return value == nullptr ? 0 : std::atoi(value);
}

// One step of an agent's life with its journal.
struct Step {
  enum class Kind { kRewrite, kStarted, kDataDelivered, kEnded, kRemoveFiles } kind;
  std::u16string ticket;
};

// What the disk must give back: for each ticket, the states recorded in order, and how many of
// them were acknowledged (the call returned before the cut).
struct Account {
  bool created = false;
  std::map<std::u16string, std::vector<State>> recorded;
  std::map<std::u16string, size_t> acknowledged;
  std::map<std::u16string, JournalKey> keys;
};

class JournalLife {
 public:
  JournalLife(const fs::path& root, std::vector<std::u16string> tickets)
      : root_(root), tickets_(std::move(tickets)) {}

  // The tickets, on the disk, before the agent starts.
  void DropTickets(PowerCutFs& disk) const {
    for (const std::u16string& name : tickets_) disk.PutFile(Utf8(name), Utf8(name));
  }

  // Runs `steps` until the end or the cut; what was acknowledged goes to `account`.
  void Run(const std::vector<Step>& steps, const PowerCutFs& disk, Account& account) const {
    auto journal = SpoolJournal::Load(DirectoryText(root_));
    for (const Step& step : steps) {
      if (disk.cut()) return;
      const auto key = step.ticket.empty() ? std::nullopt : journal->KeyOf(step.ticket);
      if (key) account.keys[step.ticket] = *key;
      State state = State::kStarted;
      switch (step.kind) {
        case Step::Kind::kRewrite:
          journal->Rewrite();
          if (!disk.cut()) account.created = true;
          continue;
        case Step::Kind::kRemoveFiles: {
          std::error_code removed;  // fails after the cut
          fs::remove(root_ / Utf8(step.ticket), removed);
          continue;
        }
        case Step::Kind::kStarted:
          journal->RecordStarted(*key);
          break;
        case Step::Kind::kDataDelivered:
          journal->RecordDataDelivered(*key, 1000);
          state = State::kDataDelivered;
          break;
        case Step::Kind::kEnded:
          journal->RecordEnded(*key, JobEnding::kDelivered, 1000);
          state = State::kEnded;
          break;
      }
      account.recorded[step.ticket].push_back(state);
      if (!disk.cut()) account.acknowledged[step.ticket] = account.recorded[step.ticket].size();
    }
  }

  // The next agent's reading, against what the last one did.
  void Check(const Account& account, Loss loss, const PowerCutFs& disk) const {
    testing::internal::CaptureStderr();
    const auto journal = SpoolJournal::Load(DirectoryText(root_));
    testing::internal::GetCapturedStderr();
    const Condition condition = journal->condition();
    if (account.created) {
      ASSERT_TRUE(condition == Condition::kIntact || condition == Condition::kDamaged)
          << journal->trouble() << "\n"
          << disk.History();
    } else {
      ASSERT_NE(condition, Condition::kForeign) << disk.History();
    }
    if (loss == Loss::kUnflushed) {
      EXPECT_NE(condition, Condition::kDamaged)
          << "only what was flushed is there: " << journal->trouble() << "\n"
          << disk.History();
    }
    for (const auto& [ticket, key] : account.keys) {
      SCOPED_TRACE(Utf8(ticket));
      const auto entry = journal->Find(key);
      const auto recorded = account.recorded.find(ticket);
      if (entry) {
        ASSERT_NE(recorded, account.recorded.end()) << "never recorded\n" << disk.History();
        EXPECT_NE(std::find(recorded->second.begin(), recorded->second.end(), entry->state),
                  recorded->second.end())
            << disk.History();
      }
      const auto acknowledged = account.acknowledged.find(ticket);
      if (acknowledged == account.acknowledged.end()) continue;
      // A ticket gone from the disk may have left the journal with it.
      const auto now = journal->KeyOf(ticket);
      if (!now || !SameJob(*now, key)) continue;
      ASSERT_TRUE(entry) << "its record was on the disk\n" << disk.History();
      EXPECT_GE(static_cast<int>(entry->state),
                static_cast<int>(recorded->second[acknowledged->second - 1]))
          << disk.History();
    }
  }

 private:
  fs::path root_;
  std::vector<std::u16string> tickets_;
};

// The life of one agent: its journal's creation, four jobs, a delivered job's files removed,
// a compaction, more records. The power goes before each operation in turn, and the disk keeps
// nothing, or a seeded part, of what was not flushed.
TEST(SpoolJournalPowerCutTest, EveryCutLeavesWhatWasRecordedBeforeIt) {
  SKIP_WITHOUT_FUSE();
  using K = Step::Kind;
  const std::vector<std::u16string> tickets = {u"A.TKT", u"B.TKT", u"C.TKT", u"D.TKT"};
  const std::vector<Step> steps = {
      {K::kRewrite, {}},
      {K::kStarted, u"A.TKT"},
      {K::kDataDelivered, u"A.TKT"},
      {K::kEnded, u"A.TKT"},
      {K::kStarted, u"B.TKT"},
      {K::kRemoveFiles, u"A.TKT"},
      {K::kEnded, u"C.TKT"},
      {K::kRewrite, {}},
      {K::kEnded, u"B.TKT"},
      {K::kStarted, u"D.TKT"},
      {K::kRemoveFiles, u"B.TKT"},
      {K::kRewrite, {}},
      {K::kDataDelivered, u"D.TKT"},
  };
  int operations = 0;
  {
    TempDir mount;
    PowerCutFs disk(mount.path());
    const JournalLife life(mount.path(), tickets);
    life.DropTickets(disk);
    const int before = disk.Count(Op::kAny);
    Account account;
    life.Run(steps, disk, account);
    operations = disk.Count(Op::kAny) - before;
  }
  ASSERT_GT(operations, 20);
  std::vector<std::pair<Loss, uint32_t>> losses = {
      {Loss::kUnflushed, 0}, {Loss::kSome, 1}, {Loss::kSome, 2}};
  for (int seed = 3; seed <= SweepSeeds(); ++seed) losses.emplace_back(Loss::kSome, seed);
  int cuts = 0;
  for (int nth = 1; nth <= operations; ++nth) {
    for (const auto& [loss, seed] : losses) {
      SCOPED_TRACE("cut before operation " + std::to_string(nth) + ", seed " +
                   std::to_string(seed));
      TempDir mount;
      PowerCutFs disk(mount.path());
      const JournalLife life(mount.path(), tickets);
      life.DropTickets(disk);
      disk.CutBefore({Op::kAny, "", nth});
      Account account;
      testing::internal::CaptureStderr();  // the journal's complaints after the cut
      life.Run(steps, disk, account);
      testing::internal::GetCapturedStderr();
      disk.Reboot(loss, seed * 7919 + static_cast<uint32_t>(nth));
      life.Check(account, loss, disk);
      ++cuts;
    }
  }
  RecordProperty("cuts", cuts);
}

// A running agent compacts its journal once it has appended a quarter of a megabyte: here jobs
// with long names, one record each, until it does, and the power goes before each operation of
// the compaction and of the records around it.
TEST(SpoolJournalPowerCutTest, ACutDuringARunningCompactionLosesNoRecord) {
  SKIP_WITHOUT_FUSE();
  std::vector<std::u16string> tickets;
  std::vector<Step> steps = {{Step::Kind::kRewrite, {}}};
  // 44 + 2 * 204 bytes a record: the compaction comes with the 580th.
  for (int i = 0; i < 600; ++i) {
    std::u16string name = u"J" + CKString::FromUtf8(std::to_string(i)).str();
    name.resize(200, u'x');
    name += u".TKT";
    tickets.push_back(name);
    steps.push_back({Step::Kind::kEnded, name});
  }
  // The compaction is the second journal written; its operations are the second of their kind.
  // The whole stretch from the record before it to the one after, with more seeds, in the sweep.
  std::vector<PowerCutFs::Moment> moments = {{Op::kCreate, "kvsplTU.journal.new", 2},
                                             {Op::kFlush, "kvsplTU.journal.new", 2},
                                             {Op::kRename, "kvsplTU.journal.new", 2},
                                             {Op::kFlushDirectory, "", 2}};
  std::vector<uint32_t> seeds = {3};
  if (const int sweep = SweepSeeds(); sweep > 0) {
    int compaction = 0;
    {
      TempDir mount;
      PowerCutFs disk(mount.path());
      const JournalLife life(mount.path(), tickets);
      life.DropTickets(disk);
      const int before = disk.Count(Op::kAny);
      disk.CutBefore(moments.front());
      Account account;
      testing::internal::CaptureStderr();
      life.Run(steps, disk, account);
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(disk.cut()) << "no compaction";
      compaction = disk.Count(Op::kAny) - before;
    }
    moments.clear();
    for (int nth = compaction - 2; nth <= compaction + 10; ++nth)
      moments.push_back({Op::kAny, "", nth});
    seeds.clear();
    for (int seed = 1; seed <= sweep; ++seed) seeds.push_back(static_cast<uint32_t>(seed));
  }
  int cuts = 0;
  for (const PowerCutFs::Moment& moment : moments) {
    for (const auto loss : {Loss::kUnflushed, Loss::kSome}) {
      for (const uint32_t seed : seeds) {
        if (loss == Loss::kUnflushed && seed != seeds.front()) continue;
        SCOPED_TRACE("cut before " + std::to_string(moment.nth) + " of kind " +
                     std::to_string(static_cast<int>(moment.op)) + " on '" + moment.name +
                     "', seed " + std::to_string(seed));
        TempDir mount;
        PowerCutFs disk(mount.path());
        const JournalLife life(mount.path(), tickets);
        life.DropTickets(disk);
        disk.CutBefore(moment);
        Account account;
        testing::internal::CaptureStderr();
        life.Run(steps, disk, account);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(disk.cut());
        disk.Reboot(loss, seed);
        life.Check(account, loss, disk);
        ++cuts;
      }
    }
  }
  RecordProperty("cuts", cuts);
}

// A journal that cannot be written is given up, and the agent goes on without it: the next agent
// must then find no journal, or one it cannot take for a whole account, whatever the disk kept.
TEST(SpoolJournalPowerCutTest, AJournalGivenUpIsNeverReadAsIntact) {
  SKIP_WITHOUT_FUSE();
  struct Row {
    const char* what;
    Step::Kind kind;  // the call that meets the fault: kStarted (an append) or kRewrite
    std::string failing;
    int failures = 0;
    int space = -1;
    const char* cause;  // in the line that says so
  };
  const Row rows[] = {
      {"the flush of an append fails", Step::Kind::kStarted, "kvsplTU.journal", 1, -1,
       "fdatasync: Input/output error; it was removed"},
      {"the flushes of an append and of the emptying fail", Step::Kind::kStarted, "kvsplTU.journal",
       2, -1, "fdatasync: Input/output error; it was removed"},
      {"the disk is full for an append", Step::Kind::kStarted, "", 0, 20,
       "write: No space left on device; it was removed"},
      {"the flush of a compaction's new file fails", Step::Kind::kRewrite, "kvsplTU.journal.new", 1,
       -1, "fsync: Input/output error; it was removed"},
      {"the directory's flush after a compaction's rename fails", Step::Kind::kRewrite, "", 1, -1,
       "fsync of the directory: Input/output error; it was removed"},
      {"the disk is full for a compaction", Step::Kind::kRewrite, "", 0, 30,
       "write: No space left on device; it was removed"},
  };
  for (const auto& [loss, seed] : {std::pair{Loss::kUnflushed, 0u}, std::pair{Loss::kSome, 4u}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", seed " + std::to_string(seed));
      TempDir mount;
      PowerCutFs disk(mount.path());
      const JournalLife life(mount.path(), {u"A.TKT", u"B.TKT"});
      life.DropTickets(disk);
      auto journal = SpoolJournal::Load(DirectoryText(mount.path()));
      journal->Rewrite();
      const auto a = journal->KeyOf(u"A.TKT");
      const auto b = journal->KeyOf(u"B.TKT");
      journal->RecordStarted(*a);
      journal->RecordEnded(*a, JobEnding::kDelivered, 10);
      if (row.failures > 0) disk.FailFlushes(row.failing, row.failures);
      if (row.space >= 0) disk.LimitSpace(static_cast<uint64_t>(row.space));
      testing::internal::CaptureStderr();
      if (row.kind == Step::Kind::kRewrite) {
        journal->Rewrite();
      } else {
        journal->RecordStarted(*b);
      }
      journal->RecordEnded(*b, JobEnding::kDelivered, 10);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(said.starts_with("kvsplTU: cannot write the journal ")) << said;
      EXPECT_NE(said.find(row.cause), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
      EXPECT_TRUE(journal->HasEnding(*b)) << "what it knows in memory stays";
      journal.reset();

      disk.Reboot(loss, seed);
      testing::internal::CaptureStderr();
      const auto next = SpoolJournal::Load(DirectoryText(mount.path()));
      testing::internal::GetCapturedStderr();
      EXPECT_NE(next->condition(), Condition::kIntact) << disk.History();
    }
  }
}

// On a file system that numbers its files afresh at each mount, a ticket a reboot renumbered is
// the job it was, across compactions and more reboots; a ticket written anew under a name the
// journal knows, as long as the old one, is a new job.
TEST(SpoolJournalPowerCutTest, ATicketRenumberedByARebootIsStillItsJob) {
  SKIP_WITHOUT_FUSE();
  TempDir mount;
  PowerCutFs disk(mount.path(), {.renumber = true});
  for (const char* name : {"ENDED.TKT", "BEGUN.TKT", "REUSED.TKT"}) {
    WriteFile(mount / name, std::string("first ") + name);
  }
  disk.Sync();
  auto journal = SpoolJournal::Load(DirectoryText(mount.path()));
  journal->Rewrite();
  journal->RecordEnded(*journal->KeyOf(u"ENDED.TKT"), JobEnding::kDelivered, 5);
  journal->RecordStarted(*journal->KeyOf(u"BEGUN.TKT"));
  journal->RecordEnded(*journal->KeyOf(u"REUSED.TKT"), JobEnding::kDelivered, 5);
  journal.reset();
  fs::remove(mount / "REUSED.TKT");
  WriteFile(mount / "REUSED.TKT", "other REUSED.TKT");  // as long as the first
  disk.Sync();

  for (const auto& [pass, reboot] :
       {std::pair{"after a reboot", true}, std::pair{"after a compaction", false},
        std::pair{"after another reboot", true}}) {
    SCOPED_TRACE(pass);
    if (reboot) disk.Reboot();
    journal = SpoolJournal::Load(DirectoryText(mount.path()));
    ASSERT_EQ(journal->condition(), Condition::kIntact) << journal->trouble();
    EXPECT_TRUE(journal->HasEnding(*journal->KeyOf(u"ENDED.TKT")));
    ASSERT_TRUE(journal->Find(*journal->KeyOf(u"BEGUN.TKT")));
    EXPECT_EQ(journal->Find(*journal->KeyOf(u"BEGUN.TKT"))->state, State::kStarted);
    EXPECT_FALSE(journal->Find(*journal->KeyOf(u"REUSED.TKT"))) << "a new job";
    journal->Rewrite();
    // Written with the numbers the files have now.
    for (const JournalRecord& record : ParseJournal(ReadFile(mount / "kvsplTU.journal")).records) {
      EXPECT_EQ(record.key, *journal->KeyOf(record.key.name));
    }
    journal.reset();
  }
}

}  // namespace
}  // namespace kvspl::test
