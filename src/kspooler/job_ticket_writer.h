// Encodes job tickets as a printer driver writes them, for the kvspl tool and for tests.
//
// JobTicketFields holds every field of the ticket plus a few raw overrides that make malformed
// tickets on purpose (a length word that does not match the trailer, bytes after the end, a cut
// file). EncodeJobTicket lays them out byte for byte as job_ticket.h describes.

#ifndef KVSPL_KSPOOLER_JOB_TICKET_WRITER_H_
#define KVSPL_KSPOOLER_JOB_TICKET_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct JobTicketFields {
  uint32_t RecordKind = 1;
  uint32_t Reserved1 = 0;
  uint32_t SendEndOfJobByte = 0;
  uint32_t VersionMajor = 2;
  uint32_t VersionMinor = 0;
  uint32_t Reserved2 = 0;
  uint32_t PortType = 0;
  // Texts longer than their region are cut to it; a text that fills its region has no NUL.
  std::u16string PrinterName;
  std::u16string Destination;
  std::u16string DocumentName;
  uint32_t JobId = 0;
  std::string TrailerData;  // opaque bytes

  // Raw overrides for malformed tickets.
  // Whether TrailerLength and TrailerData follow the record; by default only for version 2.0.
  std::optional<bool> trailer_section;
  // The length word as written; by default the size of TrailerData.
  std::optional<uint32_t> trailer_length;
  // Bytes written after the ticket's end.
  std::string extra_bytes;
  // Cuts the encoded ticket to this many bytes when it is longer.
  std::optional<size_t> truncate_to;
};

// Sets the version pair: 0.1 or 2.0 (any other text leaves them unchanged and returns false).
bool SetTicketVersion(JobTicketFields& fields, const std::string& version);

// Whether the encoded ticket carries TrailerLength and TrailerData.
bool HasTrailerSection(const JobTicketFields& fields);

// The ticket file's bytes.
std::string EncodeJobTicket(const JobTicketFields& fields);

#endif  // KVSPL_KSPOOLER_JOB_TICKET_WRITER_H_
