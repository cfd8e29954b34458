#include "kspooler/spool_journal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/simple_file.h"

namespace {

// A journal larger than this is not read: it is taken as damaged. A sound one stays far below,
// since it is rewritten once it grows by kRewriteAfter.
constexpr size_t kReadLimit = 16 * 1024 * 1024;
constexpr size_t kRewriteAfter = 256 * 1024;

void Complain(const std::string& line) { std::fprintf(stderr, "kvsplTU: %s\n", line.c_str()); }

bool Disabled() {
  const char* value = std::getenv("KVSPL_JOURNAL");
  return value != nullptr && std::strcmp(value, "off") == 0;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SpoolJournal::Entry EntryOf(const JournalRecord& record) {
  switch (record.kind) {
    case JournalRecordKind::kStarted:
      return {SpoolJournal::State::kStarted, JobEnding::kFailed, 0};
    case JournalRecordKind::kDataDelivered:
      return {SpoolJournal::State::kDataDelivered, JobEnding::kFailed, record.bytes};
    case JournalRecordKind::kAwaitingPrinter:
      return {SpoolJournal::State::kAwaitingPrinter, JobEnding::kFailed, record.bytes, record.time};
    case JournalRecordKind::kEnded:
      break;
  }
  return {SpoolJournal::State::kEnded, record.ending, record.bytes, record.time};
}

JournalRecord RecordOf(const JournalKey& key, const SpoolJournal::Entry& entry) {
  JournalRecord record;
  record.key = key;
  record.ending = entry.ending;
  record.bytes = entry.bytes;
  record.time = entry.time;
  switch (entry.state) {
    case SpoolJournal::State::kStarted:
      record.kind = JournalRecordKind::kStarted;
      record.bytes = 0;
      break;
    case SpoolJournal::State::kDataDelivered:
      record.kind = JournalRecordKind::kDataDelivered;
      break;
    case SpoolJournal::State::kAwaitingPrinter:
      record.kind = JournalRecordKind::kAwaitingPrinter;
      break;
    case SpoolJournal::State::kEnded:
      record.kind = JournalRecordKind::kEnded;
      break;
  }
  return record;
}

std::optional<JournalKey> KeyAt(const CKString& path, std::u16string_view name) {
  const auto stamp = SimpleFile::GetFileStamp(path);
  if (!stamp) return std::nullopt;
  // The volume is left out: the journal lives in the directory, so every ticket it names is on
  // the journal's own volume, and a volume's number may change from one boot to the next.
  return JournalKey{std::u16string(name), stamp->identity.index, stamp->size, stamp->lastWrite};
}

}  // namespace

SpoolJournal::SpoolJournal(const CKString& directory)
    : directory_(directory), path_(directory_.AgentFilePath(kJournalFileName)) {}

SpoolJournal::~SpoolJournal() = default;

std::unique_ptr<SpoolJournal> SpoolJournal::Load(const CKString& directory) {
  std::unique_ptr<SpoolJournal> journal(new SpoolJournal(directory));
  if (Disabled()) {
    journal->condition_ = Condition::kDisabled;
    return journal;
  }
  std::string bytes;
  std::string error;
  switch (DurableFile::Read(journal->path_, kReadLimit, &bytes, &error)) {
    case DurableFile::ReadResult::kMissing:
      journal->condition_ = Condition::kMissing;
      return journal;
    case DurableFile::ReadResult::kTooLarge:
      journal->condition_ = Condition::kDamaged;
      journal->trouble_ = "larger than " + std::to_string(kReadLimit) + " bytes, not read";
      return journal;
    case DurableFile::ReadResult::kUnreadable:
      journal->condition_ = Condition::kDamaged;
      journal->trouble_ = "unreadable: " + error;
      return journal;
    case DurableFile::ReadResult::kRead:
      break;
  }

  const ParsedJournal parsed = ParseJournal(bytes);
  const auto directoryIdentity = SimpleFile::GetFileIdentity(directory);
  if (parsed.headerRead && directoryIdentity && parsed.directoryIndex != directoryIdentity->index) {
    journal->condition_ = Condition::kForeign;
    journal->trouble_ = "made for another directory (copied or restored), not used";
    return journal;
  }
  for (const JournalRecord& record : parsed.records) journal->Put(record.key, EntryOf(record));
  if (parsed.damage.empty()) {
    journal->condition_ = Condition::kIntact;
  } else {
    journal->condition_ = Condition::kDamaged;
    journal->trouble_ = "damaged at byte " + std::to_string(parsed.readBytes) + " of " +
                        std::to_string(bytes.size()) + ": " + parsed.damage;
  }
  return journal;
}

std::optional<JournalKey> SpoolJournal::KeyOf(std::u16string_view name) const {
  const auto path = directory_.PathOf(name);
  if (!path) return std::nullopt;  // no ticket the agent serves
  return KeyAt(path->text(), name);
}

std::optional<JournalKey> SpoolJournal::KeyOfTicket(const CKString& ticketPath) const {
  const std::u16string_view path = ticketPath.view();
  if (!path.starts_with(directory_.text().view())) return std::nullopt;
  const std::u16string_view name = path.substr(directory_.text().view().size());
  if (name.empty() || name.size() > kJournalMaxNameUnits) return std::nullopt;
  return KeyAt(ticketPath, name);
}

std::optional<SpoolJournal::Entry> SpoolJournal::Find(const JournalKey& key) const {
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool SpoolJournal::HasEnding(const JournalKey& key) const {
  const auto entry = Find(key);
  return entry && entry->state == State::kEnded;
}

std::vector<std::pair<JournalKey, SpoolJournal::Entry>> SpoolJournal::Entries() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return {entries_.begin(), entries_.end()};
}

void SpoolJournal::Note(const JournalKey& key, const Entry& entry) {
  const std::lock_guard<std::mutex> guard(mutex_);
  Entry noted = entry;
  if (noted.state == State::kEnded && noted.time == 0) noted.time = Now();
  Put(key, noted);
}

void SpoolJournal::Put(const JournalKey& key, const Entry& entry) {
  // The key goes in afresh with its entry: the file's number may be a new one for the same job.
  entries_.erase(key);
  entries_.emplace(key, entry);
}

void SpoolJournal::Rewrite() {
  const std::lock_guard<std::mutex> guard(mutex_);
  RewriteLocked();
}

void SpoolJournal::RecordStarted(const JournalKey& key) {
  Record({JournalRecordKind::kStarted, JobEnding::kFailed, key, 0});
}

void SpoolJournal::RecordDataDelivered(const JournalKey& key, uint64_t bytes,
                                       bool awaitingPrinter) {
  if (awaitingPrinter) {
    Record({JournalRecordKind::kAwaitingPrinter, JobEnding::kFailed, key, bytes, Now()});
  } else {
    Record({JournalRecordKind::kDataDelivered, JobEnding::kFailed, key, bytes});
  }
}

void SpoolJournal::RecordEnded(const JournalKey& key, JobEnding ending, uint64_t bytes) {
  Record({JournalRecordKind::kEnded, ending, key, bytes, Now()});
}

void SpoolJournal::Record(const JournalRecord& record) {
  const std::lock_guard<std::mutex> guard(mutex_);
  Put(record.key, EntryOf(record));
  if (!file_) return;
  const std::string bytes = EncodeJournalRecord(record);
  if (bytes.empty()) return;  // a name no ticket path can hold
  std::string error;
  if (!file_->Append(bytes, &error)) {
    FailLocked("cannot write the journal " + path_.ToFileName() + ": " + error);
    return;
  }
  appended_ += bytes.size();
  if (appended_ >= kRewriteAfter) RewriteLocked();
}

void SpoolJournal::RewriteLocked() {
  if (condition_ == Condition::kDisabled || failed_) return;
  // Only the entries of tickets still in the directory, as the file is now: a name whose file
  // went, or was written anew, has nothing left to guard. Each is written with the file's number
  // as it is now.
  std::string contents;
  if (const auto identity = SimpleFile::GetFileIdentity(directory_.text())) {
    contents = EncodeJournalHeader(identity->index);
  } else {
    contents = EncodeJournalHeader(0);
  }
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto now = KeyOf(entry->first.name);
    if (!now || !SameJob(*now, entry->first)) {
      entry = entries_.erase(entry);
      continue;
    }
    contents += EncodeJournalRecord(RecordOf(*now, entry->second));
    ++entry;
  }
  std::string error;
  auto fresh = DurableFile::Replace(path_, contents, &error);
  if (!fresh) {
    FailLocked("cannot write the journal " + path_.ToFileName() + ": " + error);
    return;
  }
  file_ = std::move(fresh);
  appended_ = 0;
}

void SpoolJournal::FailLocked(const std::string& reason) {
  failed_ = true;
  // What the file holds may now miss a record: the next agent must find no journal (or an empty
  // one) and trust nothing, rather than read it as a whole account. Both, since the name may no
  // longer be the file this agent holds (a rewrite that failed after its rename), and a name may
  // be impossible to remove where the file can still be cut. The removal is flushed: a name
  // removed in the cache only comes back after a power cut, with what the disk held.
  const bool emptied = file_ && file_->Discard();
  file_.reset();
  std::string error;
  const bool removed = DurableFile::Remove(path_, &error);
  Complain(reason +
           (removed   ? "; it was removed"
            : emptied ? "; it was emptied"
                      : "; it could be neither emptied nor removed (" + error +
                            "), so the next agent may trust it") +
           ", and the agent goes on without it");
}
