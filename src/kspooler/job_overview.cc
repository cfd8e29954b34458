#include "kspooler/job_overview.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "kspooler/spool_directory.h"
#include "platform/simple_file.h"

namespace {

// A journal read while the agent appends may end in half a record: looked at again this many
// times, this far apart. Damage that stays is damage.
constexpr int kLooksAtADamagedJournal = 5;
constexpr auto kBetweenLooks = std::chrono::milliseconds(20);
// A print file of more than this many bytes has data worth a delivery (job_worker.cc).
constexpr int64_t kMinimumPrintFileSize = 1;

JobView ViewOf(CKString ticket, const SpoolJournal::Entry& entry) {
  JobView view;
  view.ticket = std::move(ticket);
  view.bytes = entry.bytes;
  switch (entry.state) {
    case SpoolJournal::State::kStarted:
      view.state = JobState::kDelivering;
      break;
    case SpoolJournal::State::kDataDelivered:
      view.state = JobState::kDelivering;
      view.dataDelivered = true;
      break;
    case SpoolJournal::State::kAwaitingPrinter:
      view.state = JobState::kAwaitingPrinter;
      view.time = entry.time;
      break;
    case SpoolJournal::State::kEnded:
      view.state = JobState::kEnded;
      view.ending = entry.ending;
      view.time = entry.time;
      break;
  }
  return view;
}

}  // namespace

JobOverview LookAtJobs(const CKString& directory) {
  std::unique_ptr<SpoolJournal> journal = SpoolJournal::Load(directory);
  for (int look = 1;
       look < kLooksAtADamagedJournal && journal->condition() == SpoolJournal::Condition::kDamaged;
       ++look) {
    std::this_thread::sleep_for(kBetweenLooks);
    journal = SpoolJournal::Load(directory);
  }
  JobOverview overview;
  overview.condition = journal->condition();
  overview.trouble = journal->trouble();

  const SpoolDirectory spool(directory);
  std::set<JournalKey> shown;
  for (const CKString& name : spool.ListTicketNames()) {
    const auto key = journal->KeyOf(name.view());
    if (!key) continue;  // gone meanwhile, or too long a name to be a job
    if (const auto entry = journal->Find(*key)) {
      overview.jobs.push_back(ViewOf(name, *entry));
      shown.insert(*key);
      continue;
    }
    JobView view;
    view.ticket = name;
    const int64_t printed = SimpleFile::GetFileSize(PrintFileOf(*spool.PathOf(name.view())).text());
    view.state =
        printed > kMinimumPrintFileSize ? JobState::kWaitingForDevice : JobState::kWaitingForDriver;
    overview.jobs.push_back(std::move(view));
  }
  // The entries come in the order of their keys, which is that of their names first.
  for (const auto& [key, entry] : journal->Entries()) {
    if (shown.contains(key)) continue;
    overview.jobs.push_back(ViewOf(CKString(key.name), entry));
    overview.jobs.back().ticketPresent = false;
  }
  return overview;
}

std::string_view JobStateName(JobState state) {
  switch (state) {
    case JobState::kWaitingForDriver:
      return "waiting-for-driver";
    case JobState::kWaitingForDevice:
      return "waiting-for-device";
    case JobState::kDelivering:
      return "delivering";
    case JobState::kAwaitingPrinter:
      return "awaiting-printer";
    case JobState::kEnded:
      return "ended";
  }
  return "ended";
}

std::string_view JournalConditionName(SpoolJournal::Condition condition) {
  switch (condition) {
    case SpoolJournal::Condition::kIntact:
      return "intact";
    case SpoolJournal::Condition::kMissing:
      return "missing";
    case SpoolJournal::Condition::kDamaged:
      return "damaged";
    case SpoolJournal::Condition::kForeign:
      return "foreign";
    case SpoolJournal::Condition::kDisabled:
      return "disabled";
  }
  return "damaged";
}
