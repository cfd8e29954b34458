// SpoolDirectory: how the spool directory names its files, in one place. The agent, kvspl submit
// and the CUPS backend all name, find and remove a job's files through it.
//
// A job is two files of one base name: the ticket "BASE.TKT" and the print file "BASE.PRN". A
// name is a ticket's when its last four units are ".TKT" in any letter case, as the system's own
// name comparison takes them; the print file beside a ticket is the ticket's name with those
// four units made ".PRN", so Job7.tkt's print file is Job7.PRN. Other names (the agent's journal
// among them) are neither.
//
// The directory text ends with its separator: a name is appended to it as it stands. Paths made
// here are SpoolPaths, within the agent's bound (spool_path.h). Join cuts a path as the watcher
// does with what it is told; PathOf, for a name read from the directory, gives the whole path or
// none, so that a name too long for the bound never stands for the shorter one its cut would give.

#ifndef KVSPL_KSPOOLER_SPOOL_DIRECTORY_H_
#define KVSPL_KSPOOLER_SPOOL_DIRECTORY_H_

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ckstring.h"
#include "kspooler/spool_path.h"

inline constexpr const char16_t* kTicketSuffix = u".TKT";
inline constexpr const char16_t* kPrintFileSuffix = u".PRN";
// The suffixes of every spool file, in the order the cleanup at shutdown removes them.
inline constexpr std::array<const char16_t*, 2> kSpoolFileSuffixes = {kTicketSuffix,
                                                                      kPrintFileSuffix};

// Whether `name` (or a path) ends in the ticket suffix, in any letter case.
bool IsTicketName(std::u16string_view name);
// Whether `name` is a ticket's or a print file's: what the cleanup at shutdown removes.
bool IsSpoolFileName(std::u16string_view name);

// The ticket's name for a job named `base`.
CKString TicketNameFor(std::u16string_view base);
// The print file's path beside the ticket at `ticketPath`, within the same bound.
SpoolPath PrintFileOf(const SpoolPath& ticketPath);

// Deletes the print file beside the ticket at `ticketPath`, then the ticket. What cannot be
// deleted stays, for the cleanup at shutdown.
void DeleteJobFiles(const SpoolPath& ticketPath);

class SpoolDirectory {
 public:
  explicit SpoolDirectory(CKString text) : text_(std::move(text)) {}

  // The directory text, as the agent was given it.
  const CKString& text() const { return text_; }

  // The directory text followed directly by `name`, cut to the bound.
  SpoolPath Join(std::u16string_view name) const;
  // The whole path of `name` in the directory; none when the bound cannot hold it.
  std::optional<SpoolPath> PathOf(std::u16string_view name) const;
  // The path of a file of the agent's own in the directory (its journal). It is no spool file,
  // so the spool files' bound does not apply: the path stays whole however long the directory.
  CKString AgentFilePath(std::u16string_view name) const;

  // The names of the directory's files (not its sub-directories), sorted by their units, so that
  // jobs found together start in one order; empty when the directory cannot be read.
  std::vector<CKString> ListNames() const;
  // The same, tickets only.
  std::vector<CKString> ListTicketNames() const;

  // DeleteJobFiles for the ticket `ticketName` in the directory.
  void DeleteJobFiles(std::u16string_view ticketName) const;

 private:
  CKString text_;
};

#endif  // KVSPL_KSPOOLER_SPOOL_DIRECTORY_H_
