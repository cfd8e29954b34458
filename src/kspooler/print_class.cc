#include "kspooler/print_class.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kspooler/print_status.h"
#include "kspooler/settings.h"
#include "kspooler/settings_key.h"
#include "platform/deadline.h"

namespace {

// While the writer still holds the file and nothing new has arrived.
constexpr auto kFollowPollInterval = std::chrono::milliseconds(5);
// The fixed pause that comes with reporting the end of the data; the transports close their
// device only after it.
constexpr auto kEndOfDataPause = std::chrono::milliseconds(1000);
// The chunk the base PrintJob consumes the file in.
constexpr size_t kConsumeChunk = 4096;

}  // namespace

CPrintClass::~CPrintClass() { CloseSpoolFile(); }

int32_t CPrintClass::PrintJob(const JobTicket* /*ticket*/, const char16_t* printFilePath,
                              DeviceLock* /*deviceLock*/) {
  // Nothing goes to a device, so the lock is not taken: a job shown as a message or withdrawn
  // never holds up another job's delivery.
  if (OpenSpoolFile(printFilePath) < 0) return kStatusOk;
  std::array<unsigned char, kConsumeChunk> discard;
  while (ReadSpoolFile(discard.data(), discard.size()) > 0) {
  }
  CloseSpoolFile();
  return kStatusOk;
}

int CPrintClass::OpenSpoolFile(const char16_t* path) {
  const std::u16string_view given = path != nullptr ? std::u16string_view(path) : u"";
  spoolFilePath = SpoolPath(given);
  if (!SpoolPath::Holds(given)) {
    fileDescriptor.Close();
    return -1;
  }
  stallBoundSeconds = SettingsKey().Long(kPrintFileStallTimeoutSeconds);
  stallBoundReached = false;
  return fileDescriptor.Open(spoolFilePath.text()) ? 0 : -1;
}

int CPrintClass::ReadSpoolFile(void* buffer, uint32_t size) {
  return FollowSpoolFile(buffer, size, true);
}

int CPrintClass::NextSpoolFileChunk(uint32_t size) { return FollowSpoolFile(nullptr, size, false); }

int CPrintClass::FollowSpoolFile(void* buffer, uint32_t size, bool copy) {
  const size_t chunk = std::min<size_t>(size, std::numeric_limits<int>::max());
  // The bytes themselves, or only how many there are.
  const auto take = [this, buffer, chunk, copy] {
    return copy ? fileDescriptor.Read(buffer, chunk) : fileDescriptor.BytesAhead(chunk);
  };
  const int64_t count = take();
  if (count != 0) return count > 0 ? static_cast<int>(count) : -1;

  // Caught up with the writer. Close before asking whether the file is in use, or the probe
  // would see our own descriptor and the wait would never end.
  const int64_t offset = fileDescriptor.Tell();
  fileDescriptor.Close();
  const CKString& path = spoolFilePath.text();

  // Sizes are taken only of the file we opened: a name that now stands for another file, or for
  // none, measures -1 and counts as no new data, and that file's holders are none of our
  // business, so the wait ends as for a writer that let go.
  int64_t known_size = 0;
  bool released = false;
  const Deadline stall = Deadline::Bound(std::chrono::seconds(stallBoundSeconds));
  for (;;) {
    if (fileDescriptor.SizeIfSameFile(path) < 0 || !operatingSystem.IsFileInUse(path)) {
      released = true;
      break;
    }
    if (known_size > offset) break;
    if (stall.Passed()) {
      stallBoundReached = true;
      return -1;
    }
    std::this_thread::sleep_for(kFollowPollInterval);
    known_size = fileDescriptor.SizeIfSameFile(path);
  }
  // The writer may have appended its last bytes just before it let go.
  if (released) known_size = fileDescriptor.SizeIfSameFile(path);

  // A failed reopen leaves the file closed, so the read below reports the failure instead of
  // ending the data early. A failed seek would resend from the start; treat it the same way.
  if (fileDescriptor.Reopen(path) && !fileDescriptor.Seek(offset)) fileDescriptor.Close();

  if (known_size > offset) {
    const int64_t more = take();
    return more >= 0 ? static_cast<int>(more) : -1;
  }
  const auto pauseEnd = std::chrono::steady_clock::now() + kEndOfDataPause;
  DataEnded(pauseEnd);
  std::this_thread::sleep_until(pauseEnd);
  return 0;
}

void CPrintClass::DataEnded(std::chrono::steady_clock::time_point /*pauseEnd*/) {}

void CPrintClass::AfterDelivery(bool /*delivered*/) {}

void CPrintClass::NoteDataDelivered() {
  if (!dataDeliveredNotice) return;
  const std::function<void()> notice = std::move(dataDeliveredNotice);
  dataDeliveredNotice = nullptr;
  notice();
}

void CPrintClass::CloseSpoolFile() { fileDescriptor.Close(); }

void CPrintClass::NoteFailure(std::string cause) {
  if (outcome.cause.empty()) outcome.cause = std::move(cause);
}

void CPrintClass::NoteReadFailure() {
  const std::string sent = std::to_string(outcome.bytesSent) + " bytes";
  NoteFailure(stallBoundReached ? "driver held the print file without writing, after " + sent
                                : "print file could not be read after " + sent);
}
