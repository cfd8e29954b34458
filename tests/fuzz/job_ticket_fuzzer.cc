// Fuzzes the job ticket reader with whole ticket files. Whatever the file holds, the reader must
// stay inside its block, set nothing aside beyond what the file holds, and leave a record that
// either matches the file byte for byte or is all zero and names no transport. Every input is
// read twice with the same reader, which must give the same answer both times.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kspooler/job_ticket.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "job ticket invariant broken: %s\n", what);
    abort();
  }
}

// The directory for the scratch file: TMPDIR, else memory-backed /dev/shm, else /tmp. A disk
// file system slows every run down (ext4 writes a file back when it is truncated and rewritten).
std::string ScratchDir() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// One scratch file per fuzzing process, removed at exit.
const std::string& ScratchPath() {
  static const std::string path = [] {
    std::string pattern = ScratchDir() + "/kvspl-ticket-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    Check(fd >= 0, "scratch file");
    close(fd);
    return pattern;
  }();
  static const bool removed_at_exit = [] {
    return atexit([] { unlink(ScratchPath().c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return path;
}

void WriteScratch(const uint8_t* data, size_t size) {
  FILE* file = fopen(ScratchPath().c_str(), "wb");
  Check(file != nullptr, "open scratch file");
  Check(size == 0 || fwrite(data, 1, size, file) == size, "write scratch file");
  Check(fclose(file) == 0, "close scratch file");
}

std::string Block(CJobTicketFile& file) {
  const auto* bytes = reinterpret_cast<const char*>(file.GetJobTicket());
  return std::string(bytes, kTicketHeaderSize + file.GetJobTicket()->TrailerLength);
}

void CheckRecord(CJobTicketFile& file, int result, const uint8_t* data, size_t size) {
  Check(result == CJobTicketFile::kReadOk || result == CJobTicketFile::kReadFailure ||
            result == CJobTicketFile::kUnrecognisedHeader,
        "result of a file that exists");
  JobTicket* record = file.GetJobTicket();
  Check(record != nullptr, "record held");
  Check(file.GetTrailerData() == reinterpret_cast<uint8_t*>(record) + kTicketHeaderSize,
        "trailer right after the header");
  Check(TicketPrinterName(*record).GetLength() <= 260, "PrinterName bounded");
  Check(TicketDestination(*record).GetLength() <= 2372, "Destination bounded");
  Check(TicketDocumentName(*record).GetLength() <= 260, "DocumentName bounded");
  const ByteBuffer trailer = GetTrailerByteBuffer(record);
  Check(trailer.size() == record->TrailerLength, "trailer buffer length");

  if (result != CJobTicketFile::kReadOk) {
    Check(Block(file) == std::string(kTicketHeaderSize, '\0'), "failed read leaves zeros");
    Check(record->PortType == 0 && trailer.empty(), "failed read names no transport");
    return;
  }
  Check(record->RecordKind == 1, "RecordKind of a read ticket");
  const bool v01 = record->VersionMajor == 0 && record->VersionMinor == 1;
  const bool v20 = record->VersionMajor == 2 && record->VersionMinor == 0;
  Check(v01 || v20, "version of a read ticket");
  // The file ends exactly where its version says.
  if (v01) {
    Check(size <= kTicketRecordSize && record->TrailerLength == 0, "0.1 ends after the record");
  } else {
    Check(size == kTicketHeaderSize + record->TrailerLength, "2.0 ends after its trailer");
  }
  // The block is the file, with zeros past a short 0.1 file's end.
  std::string expected(reinterpret_cast<const char*>(data), std::min(size, kTicketRecordSize));
  expected.resize(kTicketRecordSize, '\0');
  const uint32_t length = record->TrailerLength;
  expected.append(reinterpret_cast<const char*>(&length), sizeof length);
  if (size > kTicketHeaderSize) {
    expected.append(reinterpret_cast<const char*>(data) + kTicketHeaderSize,
                    size - kTicketHeaderSize);
  }
  Check(Block(file) == expected, "block matches the file");
  Check(trailer.empty() || std::memcmp(trailer.data(), file.GetTrailerData(), trailer.size()) == 0,
        "trailer buffer matches the block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteScratch(data, size);
  const CKString path = CKString::FromUtf8(ScratchPath());
  CJobTicketFile file;
  const int first = file.Read(path);
  CheckRecord(file, first, data, size);
  const std::string block = Block(file);
  Check(file.Read(path) == first, "second read, same result");
  Check(Block(file) == block, "second read, same record");
  return 0;
}
