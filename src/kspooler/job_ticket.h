// The job ticket: the binary ".TKT" file a printer driver writes beside each print file.
//
// Layout (little-endian; texts are UTF-16LE in fixed regions and end at their first NUL, or at
// the end of the region when it holds none):
//
//   offset  width  field
//        0      4  RecordKind          must be 1
//        4      4  reserved
//        8      4  SendEndOfJobByte    non-zero: the USB transport ends the job with 0x04
//       12      4  VersionMajor        0.1: the file ends after the record
//       16      4  VersionMinor        2.0: TrailerLength and TrailerData follow
//       20      4  reserved
//       24      4  PortType            a row of port_types.h's table; any other: no transport
//       28    520  PrinterName         260 units
//      548   4744  Destination         2372 units: address, USB port name, or message text
//     5292    520  DocumentName        260 units
//     5812      4  JobId               the job in the spooler
//     5816      4  TrailerLength       (version 2.0)
//     5820      L  TrailerData         the cloud user's sealed token, opaque to the agent
//
// In memory a JobTicket is one block of 5820 + TrailerLength bytes laid out the same way.

#ifndef KVSPL_KSPOOLER_JOB_TICKET_H_
#define KVSPL_KSPOOLER_JOB_TICKET_H_

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_buffer.h"
#include "base/ckstring.h"
#include "kspooler/port_types.h"

static_assert(std::endian::native == std::endian::little,
              "the ticket is read straight into memory and is little-endian");

// The sizes of the text regions, in UTF-16 units.
inline constexpr size_t kTicketPrinterNameUnits = 260;
inline constexpr size_t kTicketDestinationUnits = 2372;
inline constexpr size_t kTicketDocumentNameUnits = 260;

struct JobTicket {
  uint32_t RecordKind;
  uint32_t Reserved1;
  uint32_t SendEndOfJobByte;
  uint32_t VersionMajor;
  uint32_t VersionMinor;
  uint32_t Reserved2;
  uint32_t PortType;
  char16_t PrinterName[kTicketPrinterNameUnits];
  char16_t Destination[kTicketDestinationUnits];
  char16_t DocumentName[kTicketDocumentNameUnits];
  uint32_t JobId;
  uint32_t TrailerLength;
  // TrailerData follows at offset kTicketHeaderSize of the block.
};

inline constexpr size_t kTicketRecordSize = 5816;  // the fixed record in the file
inline constexpr size_t kTicketHeaderSize = 5820;  // the record and TrailerLength in memory
static_assert(offsetof(JobTicket, PrinterName) == 28);
static_assert(offsetof(JobTicket, Destination) == 548);
static_assert(offsetof(JobTicket, DocumentName) == 5292);
static_assert(offsetof(JobTicket, JobId) == 5812);
static_assert(offsetof(JobTicket, TrailerLength) == kTicketRecordSize);
static_assert(sizeof(JobTicket) == kTicketHeaderSize);

// The texts of a ticket, each cut at its first NUL or at the end of its region.
CKString TicketPrinterName(const JobTicket& ticket);
CKString TicketDestination(const JobTicket& ticket);
CKString TicketDocumentName(const JobTicket& ticket);

// Owns one ticket block and reads ticket files into it.
class CJobTicketFile {
 public:
  // Results of Read.
  static constexpr int kReadOk = 0;
  static constexpr int kReadFailure = 1;
  static constexpr int kUnrecognisedHeader = 2;
  static constexpr int kCannotOpen = 3;

  // A fresh record: all zero but RecordKind 1, version 2.0, an empty trailer.
  CJobTicketFile();
  ~CJobTicketFile();
  CJobTicketFile(const CJobTicketFile&) = delete;
  CJobTicketFile& operator=(const CJobTicketFile&) = delete;

  // Reads the ticket file at `path` into the record; see the kRead* results. After any result
  // but kCannotOpen that is not kReadOk the record is all zero and names no transport; after
  // kCannotOpen it is unchanged. Every read starts from a fresh record, so fields the file does
  // not reach read as those of a fresh record, never as left-overs of an earlier read. A trailer
  // is only set aside once the file is known to hold it: a length word larger than the rest of
  // the file is a read failure, not an allocation. The file is closed before Read returns.
  int Read(const char16_t* path);
  // What a result of Read means, in words: "read", "read failure", "unrecognised header",
  // "cannot open" ("result N" for any other number).
  static std::string ReadResultText(int result);

  // The record, borrowed for the life of this object; null when no block is held.
  JobTicket* GetJobTicket();
  // The address of TrailerData, or null when no block is held.
  uint8_t* GetTrailerData();

  // Zeroes the first kTicketHeaderSize + extra bytes of the block (never past its end).
  void Clear(uint32_t extra);
  // Replaces the block by a fresh one with room for a trailer of `length` bytes, keeping the
  // first kTicketHeaderSize bytes and setting TrailerLength. False when memory cannot be had (the
  // old block is kept).
  bool Grow(uint32_t length);

 private:
  struct Block;

  // Makes the whole block a fresh record again, wiping any trailer a previous Read left.
  void Reset();

  std::unique_ptr<Block> block_;
};

// Reads a ticket whose writer may still be writing it although no one holds it open any more as
// far as this system can tell: a writer that takes no share mode (a Linux program writing into a
// directory that the Windows agent watches under Wine, a writer on a network share) is invisible
// to the in-use probe. A read that finds the ticket incomplete (a read failure or an unrecognised
// header, or a file shorter than the fixed record) is made again each time the file's size has
// changed, until a read is complete or the size has stayed the same for `settle`; the result of
// the last read is returned. `pause` runs between two looks at the size (the agent sleeps). A
// ticket complete at the first read costs nothing more; a broken one costs `settle`.
int ReadSettledTicket(CJobTicketFile& record, const CKString& path,
                      std::chrono::milliseconds settle, const std::function<void()>& pause);

// The ticket's trailer as a buffer; empty when `ticket` is null or has no trailer. `ticket` must
// be the record of a CJobTicketFile (or another block that holds TrailerLength bytes after it).
ByteBuffer GetTrailerByteBuffer(const JobTicket* ticket);

#endif  // KVSPL_KSPOOLER_JOB_TICKET_H_
