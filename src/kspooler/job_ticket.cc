#include "kspooler/job_ticket.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include "platform/sequential_file.h"
#include "platform/simple_file.h"

namespace {

CKString RegionText(const char16_t* region, size_t units) {
  return CKString(std::u16string_view(region, BoundedLength(region, units)));
}

void PrepareFreshHeader(JobTicket* record) {
  record->RecordKind = 1;
  record->VersionMajor = 2;
  record->VersionMinor = 0;
}

}  // namespace

CKString TicketPrinterName(const JobTicket& ticket) {
  return RegionText(ticket.PrinterName, std::size(ticket.PrinterName));
}

CKString TicketDestination(const JobTicket& ticket) {
  return RegionText(ticket.Destination, std::size(ticket.Destination));
}

CKString TicketDocumentName(const JobTicket& ticket) {
  return RegionText(ticket.DocumentName, std::size(ticket.DocumentName));
}

// One record block: the record, TrailerLength and room for `trailer_capacity` trailer bytes,
// zeroed when made. The trailer is a credential, so the block is wiped before it is freed.
struct CJobTicketFile::Block {
  explicit Block(size_t trailer_capacity)
      : capacity(trailer_capacity),
        bytes(std::make_unique<std::byte[]>(kTicketHeaderSize + trailer_capacity)) {}
  ~Block() {
    // Volatile stores, so the wipe cannot be dropped as a dead store before the free.
    volatile std::byte* p = bytes.get();
    for (size_t i = 0; i < size(); ++i) p[i] = std::byte{0};
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  size_t size() const { return kTicketHeaderSize + capacity; }
  JobTicket* record() { return reinterpret_cast<JobTicket*>(bytes.get()); }
  uint8_t* trailer() { return reinterpret_cast<uint8_t*>(bytes.get()) + kTicketHeaderSize; }

  const size_t capacity;
  const std::unique_ptr<std::byte[]> bytes;
};

CJobTicketFile::CJobTicketFile() : block_(std::make_unique<Block>(0)) {
  PrepareFreshHeader(block_->record());
}

CJobTicketFile::~CJobTicketFile() = default;

JobTicket* CJobTicketFile::GetJobTicket() { return block_ ? block_->record() : nullptr; }

uint8_t* CJobTicketFile::GetTrailerData() { return block_ ? block_->trailer() : nullptr; }

void CJobTicketFile::Clear(uint32_t extra) {
  if (!block_) return;
  std::memset(block_->bytes.get(), 0,
              kTicketHeaderSize + std::min<size_t>(extra, block_->capacity));
}

void CJobTicketFile::Reset() {
  if (!block_) block_ = std::make_unique<Block>(0);
  std::memset(block_->bytes.get(), 0, block_->size());
  PrepareFreshHeader(block_->record());
}

// Any trailer length a u32 can state fits a block beside the header.
static_assert(sizeof(size_t) > sizeof(uint32_t), "a 64-bit size_t is assumed");

bool CJobTicketFile::Grow(uint32_t length) {
  // Without memory for the new block the old one stays, whole and unchanged; Read then fails
  // the ticket like any other that cannot be read in full.
  std::unique_ptr<Block> grown;
  try {
    grown = std::make_unique<Block>(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  PrepareFreshHeader(grown->record());
  if (block_) std::memcpy(grown->bytes.get(), block_->bytes.get(), kTicketHeaderSize);
  grown->record()->TrailerLength = length;
  block_ = std::move(grown);
  return true;
}

int CJobTicketFile::Read(const char16_t* path) {
  const std::unique_ptr<SequentialFile> file = SequentialFile::Open(CKString(path));
  if (!file) return kCannotOpen;

  // Bytes the file does not supply keep the fresh record's values: a short file reads with zeros
  // past its end, and an empty one keeps the fresh version-2.0 header.
  Reset();
  if (file->Read(block_->record(), kTicketRecordSize) < 0) {
    Clear(0);
    return kReadFailure;
  }

  const JobTicket& header = *block_->record();
  const bool version_0_1 = header.VersionMajor == 0 && header.VersionMinor == 1;
  const bool version_2_0 = header.VersionMajor == 2 && header.VersionMinor == 0;
  if (header.RecordKind != 1 || !(version_0_1 || version_2_0)) {
    Clear(0);
    return kUnrecognisedHeader;
  }

  if (version_2_0) {
    uint32_t length = 0;
    if (file->Read(&length, sizeof length) != static_cast<int64_t>(sizeof length)) {
      Clear(0);
      return kReadFailure;
    }
    if (length > 0) {
      // The block is set aside only for a trailer the file can hold, so a corrupt length word
      // never costs up to 4 GiB of memory.
      const int64_t remaining = file->RemainingBytes();
      if (remaining < 0 || length > static_cast<uint64_t>(remaining) || !Grow(length)) {
        Clear(0);
        return kReadFailure;
      }
      if (file->Read(block_->trailer(), length) != static_cast<int64_t>(length)) {
        Clear(length);
        return kReadFailure;
      }
    }
  }

  // The file must end exactly where its version says.
  uint8_t beyond = 0;
  if (file->Read(&beyond, 1) != 0) {
    Clear(block_->record()->TrailerLength);
    return kReadFailure;
  }
  return kReadOk;
}

int ReadSettledTicket(CJobTicketFile& record, const CKString& path,
                      std::chrono::milliseconds settle, const std::function<void()>& pause) {
  using Clock = std::chrono::steady_clock;
  const auto incomplete = [](int result, int64_t size) {
    if (size < 0) return false;  // gone: nothing more will come
    return result == CJobTicketFile::kReadFailure ||
           result == CJobTicketFile::kUnrecognisedHeader ||
           (result == CJobTicketFile::kReadOk && size < static_cast<int64_t>(kTicketRecordSize));
  };
  int64_t size = SimpleFile::GetFileSize(path);
  int result = record.Read(path);
  auto last_change = Clock::now();
  while (incomplete(result, size) && Clock::now() - last_change < settle) {
    pause();
    const int64_t now = SimpleFile::GetFileSize(path);
    if (now == size) continue;
    size = now;
    last_change = Clock::now();
    result = record.Read(path);
  }
  return result;
}

ByteBuffer GetTrailerByteBuffer(const JobTicket* ticket) {
  ByteBuffer buffer;
  if (ticket != nullptr) {
    buffer.setWithLpbyte(reinterpret_cast<const uint8_t*>(ticket) + kTicketHeaderSize,
                         ticket->TrailerLength);
  }
  return buffer;
}

std::string CJobTicketFile::ReadResultText(int result) {
  switch (result) {
    case kReadOk:
      return "read";
    case kReadFailure:
      return "read failure";
    case kUnrecognisedHeader:
      return "unrecognised header";
    case kCannotOpen:
      return "cannot open";
    default:
      return "result " + std::to_string(result);
  }
}
