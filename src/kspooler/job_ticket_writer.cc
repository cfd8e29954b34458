/*
 * Turns a set of ticket fields into the bytes of a ticket file, malformed ones included. The fixed
 * record comes first, then the optional trailer section, the extra bytes and finally the cut, so
 * each override acts on what the earlier steps produced.
 */
#include "kspooler/job_ticket_writer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kspooler/job_ticket.h"

namespace {

// Writes no NUL, so the region must be zeroed beforehand; a 300-unit printer name keeps its first
// 260.
void PutText(char16_t* region, size_t units, const std::u16string& text) {
  std::copy_n(text.begin(), std::min(units, text.size()), region);
}

// Low byte first: 0x0102 becomes 02 01 00 00.
void AppendU32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

}  // namespace

bool SetTicketVersion(JobTicketFields& fields, const std::string& version) {
  if (version == "0.1") {
    fields.VersionMajor = 0;
    fields.VersionMinor = 1;
  } else if (version == "2.0") {
    fields.VersionMajor = 2;
    fields.VersionMinor = 0;
  } else {
    return false;
  }
  return true;
}

bool HasTrailerSection(const JobTicketFields& fields) {
  // An explicit choice wins over the version, in either direction.
  return fields.trailer_section.value_or(fields.VersionMajor == 2 && fields.VersionMinor == 0);
}

std::string EncodeJobTicket(const JobTicketFields& fields) {
  // The record is laid out through JobTicket itself, which pins every offset, then copied out
  // byte for byte (the platform is little-endian, as the file is).
  JobTicket record{};
  record.RecordKind = fields.RecordKind;
  record.Reserved1 = fields.Reserved1;
  record.SendEndOfJobByte = fields.SendEndOfJobByte;
  record.VersionMajor = fields.VersionMajor;
  record.VersionMinor = fields.VersionMinor;
  record.Reserved2 = fields.Reserved2;
  record.PortType = fields.PortType;
  PutText(record.PrinterName, std::size(record.PrinterName), fields.PrinterName);
  PutText(record.Destination, std::size(record.Destination), fields.Destination);
  PutText(record.DocumentName, std::size(record.DocumentName), fields.DocumentName);
  record.JobId = fields.JobId;

  std::string out(kTicketRecordSize, '\0');
  // Stops short of the record's own TrailerLength, which is appended below only when wanted.
  std::memcpy(out.data(), &record, kTicketRecordSize);
  if (HasTrailerSection(fields)) {
    AppendU32(out,
              fields.trailer_length.value_or(static_cast<uint32_t>(fields.TrailerData.size())));
    out += fields.TrailerData;
  }
  out += fields.extra_bytes;
  // Three trailer bytes make 5816 + 4 + 3 = 5823; a limit of 5818 cuts inside the length word, and
  // one of 6000 pads nothing.
  if (fields.truncate_to && *fields.truncate_to < out.size()) out.resize(*fields.truncate_to);
  return out;
}
