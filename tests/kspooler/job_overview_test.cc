/*
 * Checks the picture LookAtJobs gives of a spool directory by combining the ticket and print files
 * with the journal. Each test fills its own temporary directory, writes journal records through
 * SpoolJournal as an agent would, then looks and compares. One test covers the states a job can
 * show, one a missing and a damaged journal, and one a journal that another thread keeps writing.
 * In all of them the journal is loaded and rewritten before the first record goes in.
 */
#include "kspooler/job_overview.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

class JobOverviewTest : public ::testing::Test {
 protected:
  CKString Directory() const {
    CKString text = Path(dir_.path());
    text += u"/";
    return text;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's files or
  // journal.
  TempDir dir_;
};

// One row of the expected overview. The defaults describe a job known from its files alone: ticket
// present, no data delivered, no time. The timed flag says whether the job's time must be a recent
// one.
struct Expected {
  const char* ticket;
  JobState state;
  bool present = true;
  bool dataDelivered = false;
  bool timed = false;
};

TEST_F(JobOverviewTest, EachJobAsItsJournalAndFilesShowIt) {
  const auto start = std::chrono::system_clock::now();
  WriteFile(dir_ / "DRIVER.TKT", "t");  // no print file yet
  WriteFile(dir_ / "BYTE.TKT", "t");
  WriteFile(dir_ / "BYTE.PRN", "x");  // one byte: the driver has not begun
  WriteFile(dir_ / "DEVICE.TKT", "t");
  WriteFile(dir_ / "DEVICE.PRN", "print data");
  for (const char* name : {"SENDING", "SENT", "AWAITING", "ENDED", "GONE"}) {
    WriteFile(dir_ / (std::string(name) + ".TKT"), name);
    WriteFile(dir_ / (std::string(name) + ".PRN"), "print data");
  }
  // A file without the ticket extension must not show up as a job; the size check below would
  // catch a ninth entry.
  WriteFile(dir_ / "NOTES.txt", "no ticket");
  {
    auto journal = SpoolJournal::Load(Directory());
    journal->Rewrite();
    const auto key = [&](const char16_t* name) { return *journal->KeyOf(name); };
    journal->RecordStarted(key(u"SENDING.TKT"));
    journal->RecordStarted(key(u"SENT.TKT"));
    journal->RecordDataDelivered(key(u"SENT.TKT"), 10);
    journal->RecordStarted(key(u"AWAITING.TKT"));
    // The same call as for SENT but with true as third argument: the job then shows as
    // kAwaitingPrinter with a time, and its dataDelivered is false, whereas SENT stays kDelivering
    // with dataDelivered true.
    journal->RecordDataDelivered(key(u"AWAITING.TKT"), 10, true);
    journal->RecordEnded(key(u"ENDED.TKT"), JobEnding::kDelivered, 10);
    journal->RecordEnded(key(u"GONE.TKT"), JobEnding::kFailed, 3);
  }
  // Removed only after the journal has recorded the end, so this job is known from the journal
  // alone and must still be listed, with ticketPresent false.
  std::filesystem::remove(dir_ / "GONE.TKT");
  std::filesystem::remove(dir_ / "GONE.PRN");

  const JobOverview overview = LookAtJobs(Directory());
  EXPECT_EQ(overview.condition, SpoolJournal::Condition::kIntact);
  // The order is part of the check: tickets still present come first, sorted by name, and GONE
  // follows them although its name would sort before SENDING.
  const Expected expected[] = {
      {"AWAITING.TKT", JobState::kAwaitingPrinter, true, false, true},
      {"BYTE.TKT", JobState::kWaitingForDriver},
      {"DEVICE.TKT", JobState::kWaitingForDevice},
      {"DRIVER.TKT", JobState::kWaitingForDriver},
      {"ENDED.TKT", JobState::kEnded, true, false, true},
      {"SENDING.TKT", JobState::kDelivering},
      {"SENT.TKT", JobState::kDelivering, true, true},
      {"GONE.TKT", JobState::kEnded, false, false, true},
  };
  ASSERT_EQ(overview.jobs.size(), std::size(expected));
  // Nanoseconds since the epoch, the unit job.time is compared in. The second taken off leaves
  // room for a time stamp slightly coarser than the clock read at the start.
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (start - std::chrono::seconds(1)).time_since_epoch())
                            .count();
  for (size_t i = 0; i < std::size(expected); ++i) {
    const JobView& job = overview.jobs[i];
    SCOPED_TRACE(expected[i].ticket);
    EXPECT_EQ(job.ticket.ToUtf8(), expected[i].ticket);
    EXPECT_EQ(job.state, expected[i].state);
    EXPECT_EQ(job.ticketPresent, expected[i].present);
    EXPECT_EQ(job.dataDelivered, expected[i].dataDelivered);
    EXPECT_EQ(job.time > since, expected[i].timed) << job.time;
  }
  EXPECT_EQ(overview.jobs[4].ending, JobEnding::kDelivered);
  EXPECT_EQ(overview.jobs[7].ending, JobEnding::kFailed);
  EXPECT_EQ(overview.jobs[7].bytes, 3u);
}

TEST_F(JobOverviewTest, SaysWhatIsWrongWithTheJournalAndChangesNothing) {
  WriteFile(dir_ / "A.TKT", "t");
  auto overview = LookAtJobs(Directory());
  EXPECT_EQ(overview.condition, SpoolJournal::Condition::kMissing);
  // Stops the test here if the list is empty, since the next line indexes into it.
  ASSERT_EQ(overview.jobs.size(), 1u);
  EXPECT_EQ(overview.jobs[0].state, JobState::kWaitingForDriver);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "kvsplTU.journal")) << "a look writes nothing";

  {
    auto journal = SpoolJournal::Load(Directory());
    journal->Rewrite();
    journal->RecordStarted(*journal->KeyOf(u"A.TKT"));
  }
  const std::string whole = ReadFile(dir_ / "kvsplTU.journal");
  // Damage that stays, as opposed to a record the agent is writing this moment.
  WriteFile(dir_ / "kvsplTU.journal", whole.substr(0, whole.size() - 5));
  overview = LookAtJobs(Directory());
  EXPECT_EQ(overview.condition, SpoolJournal::Condition::kDamaged);
  EXPECT_NE(overview.trouble.find("record cut short"), std::string::npos) << overview.trouble;
  // Looking must not repair the file either: the shortened journal has to stay byte for byte as it
  // was.
  EXPECT_EQ(ReadFile(dir_ / "kvsplTU.journal"), whole.substr(0, whole.size() - 5));
}

// An agent appends and rewrites its journal while it is looked at: every look reads it whole.
TEST_F(JobOverviewTest, AJournalBeingWrittenIsReadWhole) {
  constexpr int kTickets = 20;
  for (int i = 0; i < kTickets; ++i)
    WriteFile(dir_ / std::string("T").append(std::to_string(i)).append(".TKT"), "t");
  auto journal = SpoolJournal::Load(Directory());
  journal->Rewrite();
  std::atomic<bool> stop = false;
  std::atomic<int> records = 0;
  std::thread agent([&] {
    for (int round = 0; !stop; ++round) {
      // With 20 tickets, a ticket's number and its round are both even or both odd, so even
      // tickets are only ever started and odd ones only ended: round 21 ends T1.
      const auto key = *journal->KeyOf(
          u"T" + CKString::FromUtf8(std::to_string(round % kTickets)).str() + u".TKT");
      if (round % 2 == 0) {
        journal->RecordStarted(key);
      } else {
        journal->RecordEnded(key, JobEnding::kDelivered, static_cast<uint64_t>(round));
      }
      // Replaces the journal at rounds 499, 999 and so on, so that looks meet rewrites as well as
      // appends.
      if (round % 500 == 499) journal->Rewrite();
      ++records;
    }
  });
  int looks = 0;
  // Both minimums must be reached, whichever side is faster: 200 looks, and 2000 records, which
  // include at least four rewrites.
  while (looks < 200 || records < 2000) {
    const JobOverview overview = LookAtJobs(Directory());
    ++looks;
    ASSERT_EQ(overview.condition, SpoolJournal::Condition::kIntact) << overview.trouble;
    ASSERT_EQ(overview.jobs.size(), static_cast<size_t>(kTickets));
  }
  // The agent's loop ends only on this flag, so it must be set before the join. The join in turn
  // must come before the journal and the counters the thread refers to are destroyed.
  stop = true;
  agent.join();
}

}  // namespace
}  // namespace kvspl::test
