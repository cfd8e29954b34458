// JobOptions: what a ticket asks of its delivery beyond its fields, for the port types whose
// trailer carries no sign-in (raw TCP, USB). A writer that is no Windows driver (the CUPS
// backend, kvspl submit) puts them in the ticket's trailer, so that they travel with the job to
// whichever agent serves it:
//
//   KVSPL-JOB-OPTIONS 1\n        the first line, exactly
//   confirm=pjl\n                one option per line, NAME=VALUE
//
// A trailer that does not begin with the first line holds no options (a driver's trailer is
// never read as options), and neither does the trailer of a port type that carries a sealed
// sign-in. Options this agent does not know are passed over, so an older agent reads a newer
// writer's ticket; only the first kMostBytes of a trailer are looked at.

#ifndef KVSPL_KSPOOLER_JOB_OPTIONS_H_
#define KVSPL_KSPOOLER_JOB_OPTIONS_H_

#include <cstddef>
#include <string>
#include <string_view>

struct JobTicket;

struct JobOptions {
  // "confirm=pjl": the printer is asked to confirm the job (pjl_confirmation.h), whatever its
  // settings say.
  bool confirmWithPjl = false;
};

inline constexpr size_t kJobOptionsMostBytes = 4096;

// The trailer bytes for `options`; empty when none is set.
std::string EncodeJobOptions(const JobOptions& options);
// The options of trailer bytes as EncodeJobOptions writes them.
JobOptions ParseJobOptions(std::string_view trailer);
// The options of `ticket`, a CJobTicketFile's record (its trailer follows it).
JobOptions ReadJobOptions(const JobTicket& ticket);

#endif  // KVSPL_KSPOOLER_JOB_OPTIONS_H_
