/*
 * Writes a ZIP file holding at most one deflated entry, in append order except for one patch. The
 * static ZipWriter calls create the file and hand it to a ZipArchive. Its Add writes a local
 * header with zeroed sizes, streams the source through zlib, then goes back to fill in the
 * checksum and sizes. Close repeats those values in the central directory and ends the file. Once
 * writing has begun, a failed add leaves the archive marked broken, and closing it then writes no
 * directory.
 */
#include "kvzip/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/new_file.h"
#include "platform/source_file.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndOfCentralDirectorySignature = 0x06054b50;
constexpr uint16_t kVersionNeeded = 20;  // 2.0: deflate
// Made by NTFS (host 11), 2.0. Info-ZIP's unzip reads the name of an MS-DOS (host 0) entry in
// the OEM code page even with the UTF-8 flag set; for NTFS it honours the flag, and the external
// attributes keep their MS-DOS meaning (none set).
constexpr uint16_t kVersionMadeBy = (11 << 8) | 20;
constexpr uint16_t kFlagUtf8Name = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
// Signature (4), version, flags, method, time and date (2 each) come first: 4 + 5 * 2 = 14. Adding
// or widening a header field before the CRC must move this too.
constexpr size_t kLocalHeaderCrcOffset = 14;
// 0xFFFFFFFF itself means "see the ZIP64 record", so every size and offset stays below it.
constexpr uint64_t kZip32Limit = 0xFFFFFFFFu;

// Collects a whole record in memory so that it goes out in one append. The low byte comes first
// whatever the host's byte order: U32(0x04034b50) yields 50 4b 03 04.
class LittleEndianWriter {
 public:
  void U16(uint16_t value) {
    bytes_.push_back(static_cast<char>(value & 0xFF));
    bytes_.push_back(static_cast<char>(value >> 8));
  }
  void U32(uint32_t value) {
    U16(static_cast<uint16_t>(value & 0xFFFF));
    U16(static_cast<uint16_t>(value >> 16));
  }
  void Bytes(std::string_view text) { bytes_.append(text); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// MS-DOS date and time, which cannot express years outside 1980 to 2107.
struct DosDateTime {
  uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
  uint16_t time = 0;
};

// Packs year since 1980, month and day into 7, 4 and 5 bits, and hour, minute and half seconds
// into 5, 6 and 5. For example, 2021-03-04 08:04:09 gives date 0x5264 and time 0x4084, which reads
// back as 08:04:08. Times before 1980 become 1980-01-01 00:00; years after 2107 become 2107 with
// month, day and time kept.
DosDateTime ToDos(const kvspl::LocalDateTime& t) {
  DosDateTime dos;
  if (t.year < 1980) return dos;
  const int year = std::min(t.year, 2107);
  dos.date = static_cast<uint16_t>(((year - 1980) << 9) | (t.month << 5) | t.day);
  dos.time = static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  return dos;
}

}  // namespace

class ZipArchive {
 public:
  ZipArchive(std::unique_ptr<kvspl::NewFile> file, const ZipWriter::Tuning& tuning)
      : file_(std::move(file)), tuning_(tuning) {}

  int Add(const std::string& name, const CKString& source_path);
  int Close();

 private:
  // Writes `count` bytes at the end of the archive.
  bool Append(const void* bytes, size_t count) {
    if (!file_->Append(bytes, count)) return false;
    // Counted only after a successful write, since Close takes the directory's offset from this
    // total.
    size_ += count;
    return true;
  }
  int Deflate(kvspl::SourceFile& source);

  std::unique_ptr<kvspl::NewFile> file_;
  ZipWriter::Tuning tuning_;
  uint64_t size_ = 0;  // bytes written so far
  bool has_entry_ = false;
  // Set while an entry is being written and cleared only when it is complete, so any early return
  // in between leaves it set.
  bool broken_ = false;

  // The entry, once added.
  std::string name_;
  DosDateTime modified_;
  uint32_t crc_ = 0;
  uint64_t compressed_ = 0;
  uint64_t uncompressed_ = 0;
};

int ZipArchive::Add(const std::string& name, const CKString& source_path) {
  if (broken_) return ZipWriter::kArchiveBroken;
  if (has_entry_) return ZipWriter::kAlreadyHasEntry;
  if (name.empty()) return ZipWriter::kBadEntryName;

  kvspl::SourceFile::OpenError error;
  const auto source = kvspl::SourceFile::Open(source_path, &error);
  if (!source) {
    return error == kvspl::SourceFile::OpenError::kBeingWritten ? ZipWriter::kSourceBusy
                                                                : ZipWriter::kSourceMissing;
  }
  // Refuses by the size at opening, before a byte is written; Deflate checks again while reading
  // because the size can change.
  if (source->Size() >= kZip32Limit) return ZipWriter::kTooLarge;

  name_ = name;
  modified_ = ToDos(source->ModificationTime());
  // Nothing is written before this point, so a refused source leaves the archive usable.
  broken_ = true;

  LittleEndianWriter header;
  header.U32(kLocalHeaderSignature);
  header.U16(kVersionNeeded);
  header.U16(kFlagUtf8Name);
  header.U16(kMethodDeflate);
  header.U16(modified_.time);
  header.U16(modified_.date);
  header.U32(0);  // CRC-32, compressed and uncompressed size: patched below
  header.U32(0);
  header.U32(0);
  header.U16(static_cast<uint16_t>(name_.size()));
  header.U16(0);  // no extra field
  header.Bytes(name_);
  // This is 0 whenever an entry succeeds, because a failure after the first write bars another
  // try. The central directory relies on that when it records offset 0.
  const uint64_t header_offset = size_;
  if (!Append(header.bytes().data(), header.bytes().size())) return ZipWriter::kWriteFailed;

  if (const int result = Deflate(*source); result != ZipWriter::kOk) return result;
  // Deflate has already checked the first two; size_ also counts the header, which can push an
  // entry just under the limit over it.
  if (compressed_ >= kZip32Limit || uncompressed_ >= kZip32Limit || size_ >= kZip32Limit) {
    return ZipWriter::kTooLarge;
  }

  LittleEndianWriter sizes;
  sizes.U32(crc_);
  sizes.U32(static_cast<uint32_t>(compressed_));
  sizes.U32(static_cast<uint32_t>(uncompressed_));
  if (!file_->WriteAt(header_offset + kLocalHeaderCrcOffset, sizes.bytes().data(),
                      sizes.bytes().size())) {
    return ZipWriter::kWriteFailed;
  }
  has_entry_ = true;
  broken_ = false;
  return ZipWriter::kOk;
}

int ZipArchive::Deflate(kvspl::SourceFile& source) {
  z_stream stream{};
  // Negative window bits: a raw deflate stream, without zlib's own header and trailer.
  if (deflateInit2(&stream, ZipWriter::kCompressionLevel, Z_DEFLATED, -MAX_WBITS, tuning_.mem_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return ZipWriter::kCompressFailed;
  }
  // Declared only after deflateInit2 succeeded, so every return below frees zlib's state.
  struct StreamEnd {
    z_stream* stream;
    ~StreamEnd() { deflateEnd(stream); }
  } end{&stream};

  std::vector<unsigned char> in(tuning_.buffer_bytes);
  std::vector<unsigned char> out(tuning_.buffer_bytes);
  uLong crc = crc32(0L, Z_NULL, 0);
  bool at_end = false;
  while (!at_end) {
    const int64_t got = source.Read(in.data(), in.size());
    if (got < 0) return ZipWriter::kReadFailed;
    // A short read marks the end. With 262144-byte buffers, a 300000-byte source is read as 262144
    // and then 37856 bytes; one of exactly 262144 bytes needs a second read of 0, which still runs
    // deflate with Z_FINISH.
    at_end = static_cast<size_t>(got) < in.size();
    uncompressed_ += static_cast<uint64_t>(got);
    // A source that grows past the limit while it is read cannot be stored either.
    if (uncompressed_ >= kZip32Limit) return ZipWriter::kTooLarge;
    crc = crc32(crc, in.data(), static_cast<uInt>(got));

    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(got);
    const int flush = at_end ? Z_FINISH : Z_NO_FLUSH;
    int status;
    // A full output buffer may mean more is pending, so deflate runs again until it leaves room,
    // and at the end until Z_STREAM_END. If the last round filled the buffer exactly, the next may
    // return Z_BUF_ERROR with nothing produced, which is harmless; hence only Z_STREAM_ERROR
    // fails.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) return ZipWriter::kCompressFailed;
      const size_t produced = out.size() - stream.avail_out;
      if (produced > 0 && !Append(out.data(), produced)) return ZipWriter::kWriteFailed;
      compressed_ += produced;
      if (compressed_ >= kZip32Limit) return ZipWriter::kTooLarge;
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }
  crc_ = static_cast<uint32_t>(crc);
  return ZipWriter::kOk;
}

int ZipArchive::Close() {
  if (broken_) {
    file_->Close();
    return ZipWriter::kArchiveBroken;
  }
  // Taken before the directory is appended. A 5-byte name and 100 compressed bytes give 30 + 5 +
  // 100 = 135; the directory then takes 46 + 5 bytes and the end record 22. Without an entry, the
  // end record alone forms an empty archive.
  const uint64_t directory_offset = size_;
  LittleEndianWriter directory;
  if (has_entry_) {
    directory.U32(kCentralHeaderSignature);
    directory.U16(kVersionMadeBy);
    directory.U16(kVersionNeeded);
    directory.U16(kFlagUtf8Name);
    directory.U16(kMethodDeflate);
    directory.U16(modified_.time);
    directory.U16(modified_.date);
    directory.U32(crc_);
    directory.U32(static_cast<uint32_t>(compressed_));
    directory.U32(static_cast<uint32_t>(uncompressed_));
    directory.U16(static_cast<uint16_t>(name_.size()));
    directory.U16(0);  // extra field
    directory.U16(0);  // comment
    directory.U16(0);  // disk number
    directory.U16(0);  // internal attributes
    directory.U32(0);  // external attributes
    directory.U32(0);  // the local header is the archive's first record
    directory.Bytes(name_);
  }
  const uint16_t entries = has_entry_ ? 1 : 0;
  const size_t directory_size = directory.bytes().size();
  LittleEndianWriter end;
  end.U32(kEndOfCentralDirectorySignature);
  end.U16(0);  // this disk
  end.U16(0);  // disk of the central directory
  end.U16(entries);
  end.U16(entries);
  end.U32(static_cast<uint32_t>(directory_size));
  end.U32(static_cast<uint32_t>(directory_offset));
  end.U16(0);  // comment
  const bool written = (directory_size == 0 || Append(directory.bytes().data(), directory_size)) &&
                       Append(end.bytes().data(), end.bytes().size());
  if (size_ >= kZip32Limit) {
    file_->Close();
    return ZipWriter::kTooLarge;
  }
  // Closed before `written` is looked at, so the file is closed after a failed write too, and a
  // failing close also counts as a write failure.
  const bool closed = file_->Close();
  return written && closed ? ZipWriter::kOk : ZipWriter::kWriteFailed;
}

// Defaulted here rather than in the header because unique_ptr needs the complete ZipArchive to
// delete it.
ZipArchiveHandle::ZipArchiveHandle() = default;
ZipArchiveHandle::ZipArchiveHandle(std::unique_ptr<ZipArchive> archive)
    : archive_(std::move(archive)) {}
ZipArchiveHandle::ZipArchiveHandle(ZipArchiveHandle&& other) noexcept = default;
ZipArchiveHandle& ZipArchiveHandle::operator=(ZipArchiveHandle&& other) noexcept = default;
ZipArchiveHandle::~ZipArchiveHandle() = default;

ZipArchiveHandle ZipWriter::CreateArchive(const CKString& path) {
  return CreateArchive(path, Tuning{});
}

ZipArchiveHandle ZipWriter::CreateArchive(const CKString& path, const Tuning& tuning) {
  auto file = kvspl::NewFile::Create(path, kvspl::NewFile::Existing::kReplace);
  if (!file) return ZipArchiveHandle();
  Tuning checked = tuning;
  checked.mem_level = std::clamp(checked.mem_level, 1, MAX_MEM_LEVEL);
  // The lower bound matters to Deflate: with an empty buffer no read would ever be short and its
  // loop would not end. The upper one, 64 MiB, fits zlib's uInt counts.
  checked.buffer_bytes = std::clamp<size_t>(checked.buffer_bytes, 4096, 64u << 20);
  return ZipArchiveHandle(std::make_unique<ZipArchive>(std::move(file), checked));
}

int ZipWriter::AddFile(ZipArchive& archive, const CKString& entryName, const CKString& sourcePath) {
  return archive.Add(StoredEntryName(entryName), sourcePath);
}

int ZipWriter::CloseArchive(ZipArchiveHandle archive) {
  if (!archive) return kArchiveBroken;
  const int result = (*archive).Close();
  // Destroys the archive before returning. The caller moved its handle in and is left with a null
  // one, which must not be dereferenced.
  archive = ZipArchiveHandle();
  return result;
}
