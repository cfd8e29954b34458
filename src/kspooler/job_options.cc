/*
 * Writes and reads the options a ticket carries in its trailer as lines of text. Parsing reports
 * no errors: whatever it does not recognise leaves the defaults in place.
 */
#include "kspooler/job_options.h"

#include <algorithm>

#include "kspooler/job_ticket.h"
#include "kspooler/port_types.h"

namespace {

constexpr std::string_view kFirstLine = "KVSPL-JOB-OPTIONS 1\n";
constexpr std::string_view kConfirmWithPjl = "confirm=pjl";

}  // namespace

std::string EncodeJobOptions(const JobOptions& options) {
  if (!options.confirmWithPjl) return {};
  std::string bytes(kFirstLine);
  bytes += kConfirmWithPjl;
  bytes += '\n';
  return bytes;
}

JobOptions ParseJobOptions(std::string_view trailer) {
  JobOptions options;
  trailer = trailer.substr(0, kJobOptionsMostBytes);
  if (!trailer.starts_with(kFirstLine)) return options;
  trailer.remove_prefix(kFirstLine.size());
  while (!trailer.empty()) {
    // Without a newline end is npos and substr takes the rest, so a last line that lacks its
    // newline still counts.
    const size_t end = trailer.find('\n');
    const std::string_view line = trailer.substr(0, end);
    if (line == kConfirmWithPjl) options.confirmWithPjl = true;
    if (end == std::string_view::npos) break;
    trailer.remove_prefix(end + 1);
  }
  return options;
}

JobOptions ReadJobOptions(const JobTicket& ticket) {
  const PortType* port = FindPortType(ticket.PortType);
  // A sealed sign-in is never read as anything else.
  if (port == nullptr || port->sealedTrailer) return {};
  // The ticket must sit in a block with TrailerLength bytes behind it; for a plain copy of the
  // struct this would read past its end.
  const char* trailer = reinterpret_cast<const char*>(&ticket) + kTicketHeaderSize;
  return ParseJobOptions(
      std::string_view(trailer, std::min<size_t>(ticket.TrailerLength, kJobOptionsMostBytes)));
}
