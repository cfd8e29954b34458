// Jobs outlive the agent: an agent killed (SIGKILL, as the OOM killer, a crash or a power cut
// ends it) at each point of a job's life, and a new agent started on the same directory, as a
// launcher does. No job is lost and none is printed twice; the job log accounts for every
// ticket. Also: a damaged journal, and tickets that were there before the agent.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_ticket_writer.h"
#include "kspooler/journal_format.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/test_printer.h"
#include "support/wine.h"

namespace kvspl::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string TicketBytes(uint32_t port_type, const std::string& destination) {
  JobTicketFields fields;
  fields.PortType = port_type;
  fields.PrinterName = u"Office";
  fields.Destination = CKString::FromUtf8(destination).str();
  fields.DocumentName = u"report.pdf";
  return EncodeJobTicket(fields);
}

// A job as a driver drops it once its print file is complete: the print file, then the ticket.
void DropJob(const fs::path& spool, const std::string& name, uint32_t port_type,
             const std::string& destination, const std::string& data) {
  WriteFile(spool / (name + ".PRN"), data);
  WriteFile(spool / (name + ".TKT"), TicketBytes(port_type, destination));
}

// The job log lines of `lines` that name `ticket`.
std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& ticket) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with("kvsplTU: job " + ticket + " ")) found.push_back(line);
  }
  return found;
}

// How many connections of `printers` carried `data` whole. A raw printer prints what it received
// even when the connection ends in a reset (a killed agent's), so each is a copy on paper.
int Deliveries(const std::vector<std::vector<TestPrinter::Connection>>& printers,
               const std::string& data) {
  int copies = 0;
  for (const auto& connections : printers) {
    for (const auto& connection : connections) copies += connection.bytes == data;
  }
  return copies;
}

// Where a job's printer stands when the first agent is killed.
enum class Role {
  kStuck,        // a printer that never reads: the job holds the device lock mid-delivery
  kHeld,         // a printer that holds the connection after the data: the job has sent it all,
                 // and is in its pause at the end of the data, or waits for the printer to close
  kOffice,       // a printer that takes everything
  kNoTransport,  // port type 2: ends at once, its files stay
  kTicketOnly,   // the ticket is dropped; its print file only once the new agent watches
};

struct Job {
  const char* name;
  Role role;
  int copies;          // deliveries the printers get in all, from both agents
  const char* ending;  // of its one log line
  bool restarted = false;
  bool recovered = false;  // ended at start by the second agent, nothing sent again
};

struct CrashPoint {
  const char* point;
  std::vector<std::pair<const char*, uint32_t>> registry;
  std::vector<Job> jobs;  // a kStuck or kHeld job first: the others come once it holds the lock
};

// The first agent is killed at the point each row names; a second one is started on the same
// directory and runs until every job has its line.
TEST(JobRecoveryTest, AKilledAgentsJobsAreDeliveredOnceByTheNext) {
  const CrashPoint points[] = {
      {"while jobs wait for the device lock behind a delivery",
       {},
       {{"CUT", Role::kStuck, 1, "delivered", true},
        {"WAIT1", Role::kOffice, 1, "delivered"},
        {"WAIT2", Role::kOffice, 1, "delivered"}}},
      {"while a job is delivered, interrupted deliveries failing",
       {{"RestartInterruptedDeliveries", 0}},
       {{"CUT", Role::kStuck, 0, "failed"}, {"WAIT", Role::kOffice, 1, "delivered"}}},
      // The printer acknowledged every byte and the agent is killed in its pause after the
      // data: the printer prints what it has, so the job is never sent again. Where the system
      // cannot tell what the printer acknowledged (Wine), the job is sent again from its start.
      {"in the end pause after the data went out",
       {},
       {UnderWine() ? Job{"PAUSE", Role::kHeld, 2, "delivered", true}
                    : Job{"PAUSE", Role::kHeld, 1, "delivered", false, true},
        {"WAIT", Role::kOffice, 1, "delivered"}}},
      {"between the ticket and the print file", {}, {{"HALF", Role::kTicketOnly, 1, "delivered"}}},
      {"with DoNotClearTavoSpoolDirectory set, after the jobs ended",
       {{"DoNotClearTavoSpoolDirectory", 1}, {"DoNotDeleteTavoSpoolFiles", 1}},
       {{"DONE", Role::kOffice, 1, "delivered"}, {"NONE", Role::kNoTransport, 0, "no-transport"}}},
  };
  for (const CrashPoint& point : points) {
    SCOPED_TRACE(point.point);
    // The stuck printer's buffers are small beside its job, so the job cannot be all sent.
    TestPrinter::Options never_read;
    never_read.never_read = true;
    never_read.receive_buffer = 4096;
    TestPrinter::Options hold;
    hold.hold_at_end = true;
    auto stuck = std::make_unique<TestPrinter>(never_read);
    auto held = std::make_unique<TestPrinter>(hold);
    TestPrinter office;
    const auto destination = [&](Role role) {
      switch (role) {
        case Role::kStuck:
          return stuck->destination();
        case Role::kHeld:
          return held->destination();
        default:
          return office.destination();
      }
    };

    AgentProcess agent;
    for (const auto& [name, value] : point.registry) agent.registry().SetDword(name, value);
    // A journal exists from the directory's first agent on; this one finds nothing to do.
    agent.Start();
    ASSERT_TRUE(agent.WaitReady());

    std::map<std::string, std::string> data;
    for (const Job& job : point.jobs) {
      const size_t size = (job.role == Role::kStuck ? 256 * 1024 : 20000) + 1000 * data.size();
      data[job.name] = RandomBytes(size, 7 + data.size());
      const std::string name = job.name;
      if (job.role == Role::kTicketOnly) {
        WriteFile(agent.spool_dir() / (name + ".TKT"), TicketBytes(1, office.destination()));
        continue;
      }
      DropJob(agent.spool_dir(), name, job.role == Role::kNoTransport ? 2 : 1,
              destination(job.role), data[name]);
      if (job.role == Role::kStuck) {
        ASSERT_TRUE(stuck->WaitForConnections(1));
      }
      if (job.role == Role::kHeld) {
        ASSERT_TRUE(held->WaitForBytes(0, data[name].size()));
        if (!UnderWine()) {
          ASSERT_TRUE(WaitForJournalRecord(agent.spool_dir(), name + ".TKT",
                                           JournalRecordKind::kDataDelivered))
              << agent.Stderr();
        }
      }
    }
    const bool all_end = std::all_of(point.jobs.begin(), point.jobs.end(), [](const Job& job) {
      return job.role == Role::kOffice || job.role == Role::kNoTransport;
    });
    if (all_end) {
      ASSERT_TRUE(agent.WaitForJobLogLines(point.jobs.size()));
    }
    agent.Kill();
    ASSERT_EQ(agent.WaitExit(), 128 + SIGKILL);
    const auto first_lines = agent.JobLogLines();

    // The printers that held the lock are themselves again, at the same addresses.
    std::vector<std::vector<TestPrinter::Connection>> connections = {stuck->Connections(),
                                                                     held->Connections()};
    for (std::unique_ptr<TestPrinter>* printer : {&stuck, &held}) {
      TestPrinter::Options same;
      same.address = (*printer)->destination();
      printer->reset();
      *printer = std::make_unique<TestPrinter>(same);
    }

    agent.Start();
    ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
    for (const Job& job : point.jobs) {
      if (job.role == Role::kTicketOnly) {
        WriteFile(agent.spool_dir() / (std::string(job.name) + ".PRN"), data[job.name]);
      }
    }
    ASSERT_TRUE(agent.WaitForJobLogLines(point.jobs.size() - first_lines.size())) << agent.Stderr();
    agent.StopBySwitch();
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_EQ(agent.StderrBesidesJobLog(), "");

    for (const auto* printer : {stuck.get(), held.get(), &office}) {
      connections.push_back(printer->Connections());
    }
    std::vector<std::string> lines = first_lines;
    for (const std::string& line : agent.JobLogLines()) lines.push_back(line);
    for (const Job& job : point.jobs) {
      SCOPED_TRACE(job.name);
      EXPECT_EQ(Deliveries(connections, data[job.name]), job.copies);
      const auto own = LinesOf(lines, std::string(job.name) + ".TKT");
      ASSERT_EQ(own.size(), 1u) << testing::PrintToString(lines);
      EXPECT_NE(own[0].find(std::string(" ending=") + job.ending + " "), std::string::npos)
          << own[0];
      EXPECT_EQ(own[0].ends_with(" restarted=1"), job.restarted) << own[0];
      EXPECT_EQ(own[0].ends_with(" recovered=1"), job.recovered) << own[0];
    }
    EXPECT_EQ(lines.size(), point.jobs.size()) << testing::PrintToString(lines);
  }
}

// A journal cut in its last record (a power cut in the middle of a write) or made of garbage:
// the agent runs, says what it found, and sends nothing that may have printed. The last record
// is a delivered job's ending; cut, it leaves that job with its data at the printer (ended as
// delivered now), or where the system cannot tell what the printer acknowledged (Wine) "begun",
// which a sound journal would have delivered again.
TEST(JobRecoveryTest, ADamagedJournalNeverSendsAJobTwice) {
  TestPrinter office;
  AgentProcess agent;
  agent.registry().SetDword("DoNotDeleteTavoSpoolFiles", 1);
  agent.registry().SetDword("DoNotClearTavoSpoolDirectory", 1);
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  DropJob(agent.spool_dir(), "DONE", 1, office.destination(), "delivered, its files kept");
  ASSERT_TRUE(agent.WaitForJobLogLines(1));
  agent.Kill();
  ASSERT_EQ(agent.WaitExit(), 128 + SIGKILL);

  const std::string whole = ReadFile(agent.spool_dir() / "kvsplTU.journal");
  const ParsedJournal parsed = ParseJournal(whole);
  ASSERT_EQ(parsed.damage, "");
  ASSERT_EQ(parsed.records.size(), UnderWine() ? 2u : 3u);
  ASSERT_EQ(parsed.records.back().kind, JournalRecordKind::kEnded);
  const bool at_printer =
      parsed.records[parsed.records.size() - 2].kind == JournalRecordKind::kDataDelivered;
  const size_t last = whole.size() - EncodeJournalRecord(parsed.records.back()).size();
  // Every byte of the record. Each start of a sanitized agent takes most of a second, and one
  // under Wine seconds: there, a cut in each field (length, kind, ending, name length, ticket
  // number, time, bytes, name, checksum), under Wine one in each part; the reader itself meets
  // every cut in the unit tests, sanitized too.
  std::vector<size_t> cuts;
  for (size_t cut = last + 1; cut < whole.size(); ++cut) cuts.push_back(cut);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  cuts.clear();
  for (const size_t into : {1, 3, 5, 7, 12, 28, 36, 44}) cuts.push_back(last + into);
  cuts.push_back(whole.size() - 4);
  cuts.push_back(whole.size() - 1);
#endif
  if (UnderWine()) cuts = {last + 2, last + 20, whole.size() - 6, whole.size() - 1};
  // What the journal, its damage notwithstanding, proves: the line the job gets.
  const std::string cut_line = at_printer ? "kvsplTU: job DONE.TKT ending=delivered "
                                          : "kvsplTU: job DONE.TKT ending=abandoned ";
  std::vector<std::tuple<std::string, std::string, std::string>> journals;
  for (const size_t cut : cuts) {
    journals.emplace_back("cut at byte " + std::to_string(cut), whole.substr(0, cut), cut_line);
  }
  journals.emplace_back("random bytes", RandomBytes(whole.size(), 99),
                        "kvsplTU: job DONE.TKT ending=abandoned ");

  for (const auto& [what, journal, line] : journals) {
    SCOPED_TRACE(what);
    WriteFile(agent.spool_dir() / "kvsplTU.journal", journal);
    agent.Start();
    ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
    agent.StopBySwitch();
    EXPECT_EQ(agent.WaitExit(), 0);
    EXPECT_TRUE(agent.StderrBesidesJobLog().starts_with("kvsplTU: journal ")) << agent.Stderr();
    const auto lines = agent.JobLogLines();
    ASSERT_EQ(lines.size(), 1u) << agent.Stderr();
    EXPECT_TRUE(lines[0].starts_with(line)) << lines[0];
  }
  EXPECT_EQ(office.Connections().size(), 1u) << "delivered by the first agent only";
}

// Tickets that were there before the agent started: the directory's first agent has no journal
// and cannot tell whether they printed; once it has one, a recent ticket it never saw is a new
// job, and one older than the bound is left alone.
TEST(JobRecoveryTest, TicketsDroppedBeforeTheAgentWasReady) {
  TestPrinter office;
  AgentProcess agent;
  DropJob(agent.spool_dir(), "FIRST", 1, office.destination(), "before any journal");
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  auto lines = agent.JobLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("kvsplTU: job FIRST.TKT ending=abandoned ")) << lines[0];
  EXPECT_NE(lines[0].find("no journal"), std::string::npos) << lines[0];

  DropJob(agent.spool_dir(), "RECENT", 1, office.destination(), "dropped a moment too early");
  DropJob(agent.spool_dir(), "STALE", 1, office.destination(), "forgotten for two days");
  fs::last_write_time(agent.spool_dir() / "STALE.TKT",
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  agent.Start();
  ASSERT_TRUE(agent.WaitReady());
  ASSERT_TRUE(agent.WaitForJobLogLines(2));
  agent.StopBySwitch();
  EXPECT_EQ(agent.WaitExit(), 0);
  EXPECT_EQ(agent.StderrBesidesJobLog(), "");
  lines = agent.JobLogLines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(LinesOf(lines, "RECENT.TKT").size(), 1u);
  ASSERT_EQ(LinesOf(lines, "STALE.TKT").size(), 1u);
  EXPECT_NE(LinesOf(lines, "STALE.TKT")[0].find(" ending=abandoned "), std::string::npos);
  EXPECT_NE(LinesOf(lines, "STALE.TKT")[0].find("UnservedTicketMaxAgeSeconds"), std::string::npos);
  const auto connections = office.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].bytes, "dropped a moment too early");
  EXPECT_TRUE(agent.SpoolFiles().empty()) << "the cleanup takes what was left alone";
}

}  // namespace
}  // namespace kvspl::test
