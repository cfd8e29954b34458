// Power cuts through bursts of jobs. The agent's spool directory is the power-cut file system
// (support/power_cut_fs.h): the power goes at a moment of a job's life or of the journal's, which
// kills the agent and throws away whatever was not flushed (all of it, or a seeded part), and a
// reboot brings up what the disk held and a new agent on it, as a launcher starts one. After
// every reboot, and over each row as a whole:
//
//   - no job the printers received whole is received whole again, unless a line of the job says
//     restarted=1 (its delivery had begun and never ended on the disk);
//   - every job whose ticket and print file the disk kept is delivered, or has a line (left
//     alone, or another ending);
//   - a journal the disk kept damaged is named in one line, and the agent starts a fresh one;
//   - the agent runs: ready, and at the end it stops with exit code 0 and nothing else to say.
//
// KVSPL_POWER_CUT_SWEEP=N runs, besides, N bursts cut at seeded operations (by hand: it takes a
// few seconds a burst).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_ticket_writer.h"
#include "kspooler/journal_format.h"
#include "support/agent_process.h"
#include "support/power_cut_fs.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using Loss = PowerCutFs::Loss;
using Op = PowerCutFs::Op;
using std::chrono::milliseconds;

constexpr const char* kJournal = "kvsplTU.journal";

// Where a job goes: a printer that takes everything, one that never reads (its delivery stays
// under way, holding the device), one that holds the connection after the data (the job waits
// in the pause at the end of it). A held or stuck printer is a plain one again after a reboot,
// at the same address.
enum class Printer { kOffice, kStuck, kHeld };

int SweepBursts() {
  const char* value = std::getenv("KVSPL_POWER_CUT_SWEEP");
  return value == nullptr ? 0 : std::atoi(value);
}

std::string TicketBytes(uint32_t port_type, const std::string& destination,
                        const std::string& document) {
  JobTicketFields fields;
  fields.PortType = port_type;
  fields.PrinterName = u"Office";
  fields.Destination = CKString::FromUtf8(destination).str();
  fields.DocumentName = CKString::FromUtf8(document).str();
  return EncodeJobTicket(fields);
}

std::string OnDisk(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) ? ReadFile(path) : std::string();
}

// One row: a sandbox whose spool directory is a power-cut file system, its printers, and the
// account of every agent that ran there.
class PowerCutRun {
 public:
  // One job: a ticket's name may be used again by a later job.
  struct Job {
    std::string name;
    std::string ticket;
    std::string data;
  };

  explicit PowerCutRun(PowerCutFs::Options options = {})
      : disk_(std::make_unique<PowerCutFs>(agent_.spool_dir(), options)) {
    office_ = std::make_unique<TestPrinter>();
    TestPrinter::Options never_read;
    never_read.never_read = true;
    never_read.receive_buffer = 4096;
    stuck_ = std::make_unique<TestPrinter>(never_read);
    TestPrinter::Options hold;
    hold.hold_at_end = true;
    held_ = std::make_unique<TestPrinter>(hold);
  }
  ~PowerCutRun() {
    if (agent_.pid() > 0 && agent_.process().Running()) {
      agent_.Kill();
      agent_.WaitExit();
    }
    disk_.reset();  // unmounted before the sandbox goes
  }

  AgentProcess& agent() { return agent_; }
  PowerCutFs& disk() { return *disk_; }
  TestPrinter& stuck() { return *stuck_; }
  TestPrinter& held() { return *held_; }
  const fs::path& spool() const { return agent_.spool_dir(); }

  // A driver's job: the print file, then the ticket, on the disk a moment later (the system's
  // writeback does that within seconds). A name used before is a new job: the old one's files go
  // first.
  void Drop(const std::string& name, Printer printer = Printer::kOffice, uint32_t port_type = 1) {
    std::error_code error;
    fs::remove(spool() / (name + ".PRN"), error);
    fs::remove(spool() / (name + ".TKT"), error);
    const size_t size = (printer == Printer::kStuck ? 256 * 1024 : 20000) + 100 * jobs_.size();
    Job job{name, TicketBytes(port_type, Destination(printer), name + std::to_string(jobs_.size())),
            RandomBytes(size, static_cast<uint32_t>(7 + jobs_.size()))};
    WriteFile(spool() / (name + ".PRN"), job.data);
    WriteFile(spool() / (name + ".TKT"), job.ticket);
    jobs_.push_back(std::move(job));
    disk_->Sync();
  }

  // Starts an agent and waits until it is ready, with the cut `moment` armed for it when there
  // is one; checks what it said of the journal the disk kept, and that it keeps one again.
  void Start(std::optional<PowerCutFs::Moment> moment = std::nullopt, bool journal_kept = true) {
    const bool damaged =
        fs::exists(spool() / kJournal) && !ParseJournal(OnDisk(spool() / kJournal)).damage.empty();
    if (moment) {
      StartArmed(*moment);
      return WaitForCut();
    }
    agent_.Start();
    disk_->SetMachine(agent_.pid());
    ASSERT_TRUE(agent_.WaitReady()) << agent_.Stderr() << disk_->History();
    const std::string said = agent_.StderrBesidesJobLog();
    EXPECT_EQ(Count(said, "kvsplTU: journal "), damaged ? 1u : 0u) << said << disk_->History();
    if (journal_kept) {
      const ParsedJournal fresh = ParseJournal(OnDisk(spool() / kJournal));
      EXPECT_TRUE(fresh.headerRead && fresh.damage.empty())
          << "a fresh journal: " << fresh.damage << disk_->History();
    }
  }

  // Starts an agent with the cut `moment` armed for it, and returns at once.
  void StartArmed(PowerCutFs::Moment moment) {
    agent_.Start();
    disk_->SetMachine(agent_.pid());
    disk_->CutBefore(std::move(moment));
  }

  // The power goes now, or when `moment` comes.
  void CutNow() {
    disk_->Cut();
    AfterCut();
  }
  void CutAt(PowerCutFs::Moment moment) { disk_->CutBefore(std::move(moment)); }
  void WaitForCut() {
    ASSERT_TRUE(disk_->WaitForCut()) << "the moment did not come\n"
                                     << agent_.Stderr() << disk_->History();
    AfterCut();
  }

  // What the disk held comes up again; the printers are plain ones, at the same addresses.
  void Reboot(Loss loss = Loss::kUnflushed, uint32_t seed = 0) {
    disk_->Reboot(loss, seed);
    ++reboots_;
    for (std::unique_ptr<TestPrinter>* printer : {&stuck_, &held_}) {
      connections_.push_back((*printer)->Connections());
      TestPrinter::Options same;
      same.address = (*printer)->destination();
      printer->reset();
      *printer = std::make_unique<TestPrinter>(same);
    }
    for (size_t i = 0; i < jobs_.size(); ++i) {
      if (OnDisk(spool() / (jobs_[i].name + ".TKT")) == jobs_[i].ticket &&
          OnDisk(spool() / (jobs_[i].name + ".PRN")) == jobs_[i].data) {
        survived_.insert(i);
      }
    }
  }

  // Waits until the printers have the job dropped last under `name` whole.
  void WaitForCopy(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Copies(Last(name)) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << agent_.Stderr();
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // Waits until the journal says every byte of `name` is at its printer (not under Wine, where
  // the agent cannot tell).
  void WaitForDataDelivered(const std::string& name) {
    if (UnderWine()) return;
    const std::u16string ticket = CKString::FromUtf8(name + ".TKT").str();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (const JournalRecord& record : ParseJournal(OnDisk(spool() / kJournal)).records) {
        if (record.kind == JournalRecordKind::kDataDelivered && record.key.name == ticket) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agent_.Stderr();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Waits until the running agent has written `count` job log lines.
  void WaitForLines(size_t count) {
    ASSERT_TRUE(agent_.WaitForJobLogLines(count)) << agent_.Stderr();
  }

  // Stops the running agent as an operator does, and keeps its account.
  void Stop() {
    agent_.StopBySwitch();
    EXPECT_EQ(agent_.WaitExit(), 0) << agent_.Stderr();
    for (const std::string& line : agent_.JobLogLines()) lines_.push_back(line);
    const std::string said = agent_.StderrBesidesJobLog();
    EXPECT_EQ(Count(said, "\n"),
              Count(said, "kvsplTU: journal ") + Count(said, "kvsplTU: cannot write the journal "))
        << "only what the journal's troubles ask for: " << said;
  }

  // The last agent serves what the disk kept and stops; then the row's account (see the file
  // comment).
  void Finish() {
    const auto accounted = [this] {
      std::vector<std::string> lines = lines_;
      for (const std::string& line : agent_.JobLogLines()) lines.push_back(line);
      return std::all_of(survived_.begin(), survived_.end(), [&](size_t job) {
        return Copies(job) > 0 || !LinesOf(lines, jobs_[job].name).empty();
      });
    };
    while (!accounted()) {
      if (!agent_.WaitForJobLogLines(agent_.JobLogLines().size() + 1)) break;
    }
    Stop();
    for (size_t i = 0; i < jobs_.size(); ++i) {
      const Job& job = jobs_[i];
      SCOPED_TRACE(job.name + " (job " + std::to_string(i) + ")");
      const auto own = LinesOf(lines_, job.name);
      const auto restarted = std::count_if(own.begin(), own.end(), [](const std::string& line) {
        return line.find(" restarted=1") != std::string::npos;
      });
      EXPECT_LE(Copies(i), 1 + restarted) << testing::PrintToString(own) << disk_->History();
      if (survived_.count(i) != 0) {
        EXPECT_TRUE(Copies(i) > 0 || !own.empty()) << "kept on the disk, never accounted for";
      }
    }
    testing::Test::RecordProperty("reboots", reboots_);
  }

  // How many times the printers received the job `job` (an index, in the order dropped) whole;
  // and the job dropped last under `name`.
  int Copies(size_t job) const {
    int copies = 0;
    const auto count = [&](const std::vector<TestPrinter::Connection>& connections) {
      for (const auto& connection : connections) copies += connection.bytes == jobs_[job].data;
    };
    for (const auto& connections : connections_) count(connections);
    for (const TestPrinter* printer : {office_.get(), stuck_.get(), held_.get()}) {
      count(printer->Connections());
    }
    return copies;
  }
  size_t Last(const std::string& name) const {
    for (size_t i = jobs_.size(); i-- > 0;) {
      if (jobs_[i].name == name) return i;
    }
    throw std::logic_error("no job " + name);
  }

  // The job log lines of the ticket `name`.
  static std::vector<std::string> LinesOf(const std::vector<std::string>& lines,
                                          const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      if (line.starts_with("kvsplTU: job " + name + ".TKT ")) found.push_back(line);
    }
    return found;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string Destination(Printer printer) const {
    switch (printer) {
      case Printer::kStuck:
        return stuck_->destination();
      case Printer::kHeld:
        return held_->destination();
      case Printer::kOffice:
        break;
    }
    return office_->destination();
  }

  void AfterCut() {
    ASSERT_EQ(agent_.WaitExit(), 128 + SIGKILL) << agent_.Stderr();
    for (const std::string& line : agent_.JobLogLines()) lines_.push_back(line);
  }

  AgentProcess agent_;
  std::unique_ptr<PowerCutFs> disk_;
  std::unique_ptr<TestPrinter> office_;
  std::unique_ptr<TestPrinter> stuck_;
  std::unique_ptr<TestPrinter> held_;
  std::vector<std::vector<TestPrinter::Connection>> connections_;  // of printers replaced

  std::vector<Job> jobs_;
  std::set<size_t> survived_;       // jobs whose files the disk kept whole at a reboot
  std::vector<std::string> lines_;  // of the agents that ended
  int reboots_ = 0;
};

#define SKIP_WITHOUT_FUSE() \
  if (const auto why = PowerCutFs::Unavailable()) GTEST_SKIP() << *why

// One burst of jobs through five cuts, at the moments of a job's life, each followed by a reboot
// and a new agent.
TEST(PowerCutTest, OneBurstThroughFiveCuts) {
  SKIP_WITHOUT_FUSE();
  PowerCutRun run;
  run.Start();
  {
    SCOPED_TRACE("while jobs wait for the device behind a delivery under way");
    run.Drop("STUCK", Printer::kStuck);
    ASSERT_TRUE(run.stuck().WaitForConnections(1));
    run.Drop("WAIT1");
    run.Drop("WAIT2");
    run.CutNow();
    run.Reboot();
  }
  {
    SCOPED_TRACE("at a record: the delivery's second, every byte at the printer");
    run.Start();
    run.CutAt({Op::kFlush, kJournal, 2});
    run.WaitForCut();
    run.Reboot();
  }
  {
    SCOPED_TRACE("in the pause after the data");
    run.Start();
    run.Drop("PAUSE", Printer::kHeld);
    ASSERT_TRUE(run.held().WaitForConnections(1));
    run.WaitForCopy("PAUSE");
    run.WaitForDataDelivered("PAUSE");
    run.CutNow();
    run.Reboot(Loss::kSome, 12);
  }
  {
    SCOPED_TRACE("at the deletion of a delivered job's files");
    run.Start();
    run.CutAt({Op::kRemove, "DONE.TKT"});
    run.Drop("DONE");
    run.WaitForCut();
    run.Reboot(Loss::kSome, 13);
  }
  {
    SCOPED_TRACE("in the cleanup at the end");
    run.Start();
    run.Drop("NONE", Printer::kOffice, 2);  // no transport: its files stay until then
    ASSERT_TRUE(
        run.agent().WaitForJobLogLines(run.LinesOf(run.agent().JobLogLines(), "NONE").size() + 1));
    run.CutAt({Op::kRemove, "NONE.TKT"});
    run.agent().StopBySwitch();
    run.WaitForCut();
    run.Reboot(Loss::kSome, 14);
  }
  run.Start();
  run.Finish();
}

// The journal's own moments: its creation by the directory's first agent (its new file flushed,
// renamed, the directory flushed), and a later agent's compaction at its start, each cut.
TEST(PowerCutTest, TheJournalsCreationAndCompactionCut) {
  SKIP_WITHOUT_FUSE();
  const PowerCutFs::Moment creation[] = {{Op::kFlush, "kvsplTU.journal.new"},
                                         {Op::kRename, "kvsplTU.journal.new"},
                                         {Op::kFlushDirectory, ""}};
  uint32_t seed = 20;
  for (const PowerCutFs::Moment& moment : creation) {
    for (const Loss loss : {Loss::kUnflushed, Loss::kSome}) {
      SCOPED_TRACE("the first agent's journal, cut before " + moment.name + " op " +
                   std::to_string(static_cast<int>(moment.op)) + ", seed " + std::to_string(seed));
      PowerCutRun run;
      run.Drop("FIRST");  // there before any agent: nobody can tell whether it printed
      run.Start(moment);
      run.Reboot(loss, seed++);
      run.Start();
      run.Finish();
    }
  }

  SCOPED_TRACE("a later agent's compaction at its start");
  PowerCutRun run;
  run.agent().registry().SetDword("DoNotDeleteTavoSpoolFiles", 1);
  run.Start();
  run.Drop("KEPT");  // delivered, its files kept: the journal's ending is all that stops it
  run.WaitForLines(1);
  run.Drop("STUCK", Printer::kStuck);
  ASSERT_TRUE(run.stuck().WaitForConnections(1));
  run.CutNow();
  run.Reboot();
  for (const PowerCutFs::Moment& moment : {PowerCutFs::Moment{Op::kWrite, "kvsplTU.journal.new"},
                                           PowerCutFs::Moment{Op::kRename, "kvsplTU.journal.new"},
                                           PowerCutFs::Moment{Op::kFlushDirectory, ""}}) {
    run.Start(moment);
    run.Reboot(Loss::kSome, seed++);
  }
  run.Start();
  run.Finish();
  EXPECT_EQ(run.Copies(run.Last("KEPT")), 1);
  EXPECT_EQ(run.Copies(run.Last("STUCK")), 1);
}

// A file system that gives every file a new number at each mount (as a FUSE file system
// without stable inode numbers, or a CIFS share mounted with noserverino, does): jobs delivered
// whose deletion the disk did not keep come back after each reboot under new numbers, and are
// never printed again; a name used again with new contents is a new job.
TEST(PowerCutTest, FilesRenumberedAtEveryMountArePrintedOnce) {
  SKIP_WITHOUT_FUSE();
  PowerCutRun run({.renumber = true});
  run.Start();
  size_t lines = 0;
  const std::vector<std::vector<std::string>> bursts = {
      {"A", "B"}, {"C", "A"}, {"D", "E"}, {"F", "B"}};
  uint32_t seed = 30;
  for (const auto& burst : bursts) {
    for (const std::string& name : burst) run.Drop(name);
    lines += burst.size();
    run.WaitForLines(lines);
    run.CutNow();
    // Mostly nothing of what was not flushed: the deletions of the jobs just delivered are lost,
    // and their tickets come back.
    run.Reboot(seed % 2 == 0 ? Loss::kUnflushed : Loss::kSome, seed);
    ++seed;
    run.Start();
    // What the agent said at its start counts too.
    lines = run.agent().JobLogLines().size();
  }
  run.Drop("STUCK", Printer::kStuck);
  ASSERT_TRUE(run.stuck().WaitForConnections(1));
  run.CutNow();
  run.Reboot();
  run.Start();
  run.Finish();
  for (const char* name : {"A", "B", "C", "D", "E", "F", "STUCK"}) {
    EXPECT_EQ(run.Copies(run.Last(name)), 1) << name;
  }
  EXPECT_EQ(run.Copies(0), 1) << "the first A";
  EXPECT_EQ(run.Copies(1), 1) << "the first B";
}

// A flush that fails, or a disk that is full, as the journal is appended to or as an agent's
// start compacts it: the agent says so in one line, gives the journal up and serves on; after
// the power cut that follows, the next agent finds nothing it could take for a whole account,
// and prints nothing twice.
TEST(PowerCutTest, FlushFailuresAndAFullDiskPrintNothingTwice) {
  SKIP_WITHOUT_FUSE();
  struct Row {
    const char* what;
    bool at_start;      // the compaction at an agent's start meets it, else an append
    const char* name;   // the file whose flushes fail or which finds the disk full
    int failures;       // flushes that fail
    int space;          // bytes it may grow by; -1: no limit
    const char* cause;  // in the line that says so (Linux)
  };
  const Row rows[] = {
      {"an append's flush fails", false, kJournal, 1, -1, "fdatasync: Input/output error"},
      {"the flushes of an append and of the emptying fail", false, kJournal, 2, -1,
       "fdatasync: Input/output error"},
      {"the disk is full for an append", false, kJournal, 0, 30, "No space left on device"},
      {"a compaction's new file cannot be flushed", true, "kvsplTU.journal.new", 1, -1,
       "fsync: Input/output error"},
      {"the directory cannot be flushed after a compaction's rename", true, "", 1, -1,
       "fsync of the directory: Input/output error"},
      {"the disk is full for a compaction", true, "kvsplTU.journal.new", 0, 10,
       "No space left on device"},
  };
  uint32_t seed = 40;
  for (const Row& row : rows) {
    // Windows makes the rename durable within MoveFileExW (MOVEFILE_WRITE_THROUGH); the agent's
    // own flush of the directory there is a best effort for Wine, whose failure it does not see.
    if (UnderWine() && std::string(row.name).empty()) continue;
    for (const Loss loss : {Loss::kUnflushed, Loss::kSome}) {
      SCOPED_TRACE(std::string(row.what) + (loss == Loss::kSome ? ", some kept" : ""));
      PowerCutRun run;
      run.Start();
      const auto fault = [&] {
        if (row.failures > 0) run.disk().FailFlushes(row.name, row.failures);
        if (row.space >= 0) run.disk().LimitSpace(static_cast<uint64_t>(row.space), row.name);
      };
      if (row.at_start) {
        run.Stop();
        run.Drop("JOB");
        fault();
        run.Start(std::nullopt, false);
      } else {
        fault();
        run.Drop("JOB");
      }
      run.WaitForCopy("JOB");
      run.WaitForLines(1);
      const std::string said = run.agent().StderrBesidesJobLog();
      EXPECT_EQ(PowerCutRun::Count(said, "\n"), 1u) << said;
      EXPECT_TRUE(said.starts_with("kvsplTU: cannot write the journal ")) << said;
      if (!UnderWine()) {
        EXPECT_NE(said.find(row.cause), std::string::npos) << said;
      }
      run.CutNow();
      run.Reboot(loss, seed++);
      run.Start();
      run.Finish();
      EXPECT_EQ(run.Copies(run.Last("JOB")), 1);
    }
  }
}

// Bursts cut at a seeded operation of the agent's, the disk keeping a seeded part of what was
// not flushed. Two by default; KVSPL_POWER_CUT_SWEEP=N runs N.
TEST(PowerCutTest, BurstsCutAtSeededOperations) {
  SKIP_WITHOUT_FUSE();
  const int bursts = std::max(SweepBursts(), 2);
  int cut_by_the_moment = 0;
  for (int burst = 1; burst <= bursts; ++burst) {
    const uint32_t seed = static_cast<uint32_t>(burst) * 2654435761u;
    // The agent makes some 30 operations from its start to the end of this burst.
    const int nth = 1 + static_cast<int>((seed >> 8) % 32);
    SCOPED_TRACE("burst " + std::to_string(burst) + ", cut before the agent's operation " +
                 std::to_string(nth));
    PowerCutRun run;
    run.Start();
    run.Stop();
    for (const char* name : {"J1", "J2", "J3"}) run.Drop(name);
    run.Drop("NONE", Printer::kOffice, 2);
    run.StartArmed({Op::kAny, "", nth});
    // The cut comes, or every job has ended first; then the power goes after them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!run.disk().cut() && run.agent().JobLogLines().size() < 4 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (run.disk().cut()) {
      ++cut_by_the_moment;
      run.WaitForCut();
    } else {
      run.CutNow();
    }
    run.Reboot(Loss::kSome, seed);
    run.Start();
    run.Finish();
  }
  RecordProperty("bursts", bursts);
  RecordProperty("cut_by_the_moment", cut_by_the_moment);
}

}  // namespace
}  // namespace kvspl::test
