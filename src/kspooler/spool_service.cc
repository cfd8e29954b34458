#include "kspooler/spool_service.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "kspooler/settings.h"
#include "platform/kalvera_exception.h"
#include "platform/operating_system.h"
#include "platform/registry_key.h"

namespace {

constexpr const char16_t* kTicketSuffix = u".TKT";
constexpr const char16_t* kPrintFileSuffix = u".PRN";
constexpr size_t kSuffixUnits = 4;
constexpr size_t kPatternUnits = 10;
constexpr std::chrono::milliseconds kJobPollInterval{20};

void Complain(const std::string& line) { std::fprintf(stderr, "kvsplTU: %s\n", line.c_str()); }

}  // namespace

CKString BuildInstanceMutexName(CKString directory) {
  CKString name;
  directory.Replace(u'/', u'_');
  name.Format(u"%s_%s", kInstanceMutexPrefix, directory);
  return name;
}

CSpoolService::CSpoolService(CKString directory, JobRoutine routine,
                             std::chrono::milliseconds idle_timeout)
    : routine_(routine), idle_timeout_(idle_timeout) {
  spoolDirectory = directory;

  InstanceMutex::Status status = InstanceMutex::Status::kFailed;
  std::string error;
  instanceMutex = InstanceMutex::Create(BuildInstanceMutexName(directory), &status, &error);
  if (!instanceMutex) {
    // Another agent serves this directory text, or no agent can: either way leave at once and
    // leave everything as it is.
    if (status == InstanceMutex::Status::kFailed)
      Complain("cannot create the instance mutex: " + error);
    std::exit(0);
  }

  deviceLock = DeviceLock::Create();
  readyEvent = NamedEvent::Create(kReadyEventName);
}

void CSpoolService::WatchSpoolDirectory() {
  auto watch = DirectoryWatch::Open(spoolDirectory);
  alignas(FileNotifyInformation) std::byte buffer[kNotificationBufferSize];
  watch->Request(buffer, sizeof buffer);
  // Armed: every ticket created from now on is reported.
  if (readyEvent) readyEvent->Set();

  bool keep_watching = true;
  do {
    uint32_t bytes = 0;
    const auto result = watch->Wait(static_cast<int>(idle_timeout_.count()), &bytes);
    keep_watching = result == DirectoryWatch::WaitResult::kCompleted;
    if (result == DirectoryWatch::WaitResult::kFailed) {
      Complain("cannot watch " + spoolDirectory.ToUtf8() + ": " + watch->failure());
    }

    // The switch is read at every wake-up, the time-out included; an unreadable registry
    // leaves the decision to the wait.
    RegistryKey root(RegistryRoot::kLocalMachine, false);
    RegistryKey settings(RegistryRoot::kLocalMachine, false);
    if (RegistryKey::OpenRegistryKey(settings, root, kSettingsKeyName, kKeyRead)) {
      keep_watching =
          keep_watching && settings.GetBooleanValue(kProcessTavoSpoolFiles.name,
                                                    kProcessTavoSpoolFiles.fallback != 0);
    }

    if (keep_watching) {
      // Walk the records, never past the bytes delivered. A count of 0 means the changes did
      // not fit: no record to walk.
      size_t offset = 0;
      while (offset + kFileNotifyHeaderSize <= bytes) {
        const auto* record = reinterpret_cast<const FileNotifyInformation*>(buffer + offset);
        if (offset + kFileNotifyHeaderSize + record->FileNameLength > bytes) break;
        if (record->Action == kFileActionAdded) DispatchNotification(*record);
        if (record->NextEntryOffset == 0) break;
        offset += record->NextEntryOffset;
      }
      watch->Request(buffer, sizeof buffer);
    }
    settings.Close();
  } while (keep_watching);
  // The request still outstanding is abandoned with the watch.
}

void CSpoolService::DispatchNotification(const FileNotifyInformation& record) {
  char16_t path[kMaxPathUnits] = {};
  size_t length = CopyBounded(path, kMaxPathUnits, spoolDirectory.view());
  const std::u16string_view name(record.FileName, record.FileNameLength / sizeof(char16_t));
  length += CopyBounded(path + length, kMaxPathUnits - length, name);

  // The suffix test is made on the joined text as cut.
  if (length < kSuffixUnits) return;
  if (CKString(std::u16string_view(path + length - kSuffixUnits, kSuffixUnits))
          .CompareNoCase(kTicketSuffix) != 0) {
    return;
  }

  std::unique_ptr<JobThreadArgs> args;
  try {
    args = std::make_unique<JobThreadArgs>();
    // Room first: once the thread runs, keeping its block must not fail.
    jobThreads.reserve(jobThreads.size() + 1);
    jobArgs.reserve(jobArgs.size() + 1);
  } catch (const std::bad_alloc&) {
    return;  // this ticket is skipped; the watch goes on
  }
  CopyBounded(args->ticketPath, kMaxPathUnits, std::u16string_view(path, length));
  args->deviceLock = deviceLock.get();

  // A thread that cannot start is kept as a null handle; the shutdown skips its wait.
  jobThreads.push_back(JobThread::Start(routine_, args.get()));
  jobArgs.push_back(std::move(args));
}

std::vector<CKString> CSpoolService::JobTicketPaths() const {
  std::vector<CKString> paths;
  for (const auto& args : jobArgs) {
    paths.emplace_back(
        std::u16string_view(args->ticketPath, BoundedLength(args->ticketPath, kMaxPathUnits)));
  }
  return paths;
}

CSpoolService::~CSpoolService() {
  for (const auto& thread : jobThreads) {
    uint32_t exit_code = 0;
    while (GetExitCodeThread(thread.get(), &exit_code) && exit_code == kStillActive) {
      std::this_thread::sleep_for(kJobPollInterval);
    }
  }
  for (auto& args : jobArgs) args.reset();  // no job thread is left to use them

  ClearSpoolDirectory();

  deviceLock.reset();
  readyEvent.reset();
  instanceMutex.reset();  // last: a new agent may serve the directory from here on

  jobArgs.clear();
  jobThreads.clear();
}

void CSpoolService::ClearSpoolDirectory() {
  bool keep_files = false;
  try {
    RegistryKey root(RegistryRoot::kLocalMachine, false);
    const RegistryKey settings =
        RegistryKey::CreateRegistryKey(root, kSettingsKeyName, kKeyRead, false);
    keep_files = settings.GetBooleanValue(kDoNotClearTavoSpoolDirectory.name,
                                          kDoNotClearTavoSpoolDirectory.fallback != 0);
  } catch (const KalveraException&) {
    // No registry: clear, as with the default.
  }
  if (keep_files) return;

  char16_t pattern[kPatternUnits];
  CKString formatted;
  formatted.Format(u"*%s", kTicketSuffix);
  CopyBounded(pattern, kPatternUnits, formatted.view());
  OperatingSystem::DeleteDirectory(spoolDirectory, pattern);

  formatted.Format(u"*%s", kPrintFileSuffix);
  CopyBounded(pattern, kPatternUnits, formatted.view());
  OperatingSystem::DeleteDirectory(spoolDirectory, pattern);
}
