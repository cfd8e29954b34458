/*
 * Recognises spool files by suffix, pairs each ticket with its print file, and lists or deletes
 * them. Names read from the directory go through PathOf, which refuses what SpoolPath cannot hold,
 * so a deletion never hits a file whose name is merely the cut form of a longer one. Nothing is
 * cached: each listing reads the directory again.
 */
#include "kspooler/spool_directory.h"

#include <algorithm>
#include <string>

#include "platform/simple_file.h"

namespace {

constexpr size_t kSuffixUnits = 4;

// The length test must come first: for a name shorter than the suffix the subtraction would wrap
// around and substr would throw.
bool EndsWithNoCase(std::u16string_view text, const char16_t* suffix) {
  const size_t units = std::u16string_view(suffix).size();
  return text.size() >= units &&
         CKString(text.substr(text.size() - units)).CompareNoCase(suffix) == 0;
}

}  // namespace

bool IsTicketName(std::u16string_view name) { return EndsWithNoCase(name, kTicketSuffix); }

bool IsSpoolFileName(std::u16string_view name) {
  return std::any_of(kSpoolFileSuffixes.begin(), kSpoolFileSuffixes.end(),
                     [name](const char16_t* suffix) { return EndsWithNoCase(name, suffix); });
}

CKString TicketNameFor(std::u16string_view base) {
  CKString name(base);
  name += kTicketSuffix;
  return name;
}

SpoolPath PrintFileOf(const SpoolPath& ticketPath) {
  return ticketPath.WithSuffix(kSuffixUnits, kPrintFileSuffix);
}

// The ticket goes last: ListTicketNames finds jobs by their tickets, so a print file left alone
// would no longer be found that way.
void DeleteJobFiles(const SpoolPath& ticketPath) {
  SimpleFile::DeleteFile(PrintFileOf(ticketPath).text());
  SimpleFile::DeleteFile(ticketPath.text());
}

SpoolPath SpoolDirectory::Join(std::u16string_view name) const {
  return SpoolPath::Join(text_.view(), name);
}

std::optional<SpoolPath> SpoolDirectory::PathOf(std::u16string_view name) const {
  std::u16string path(text_.view());
  path.append(name);
  if (!SpoolPath::Holds(path)) return std::nullopt;
  return SpoolPath(path);
}

CKString SpoolDirectory::AgentFilePath(std::u16string_view name) const {
  CKString path(text_);
  path += CKString(name);
  return path;
}

std::vector<CKString> SpoolDirectory::ListNames() const {
  std::vector<CKString> names = SimpleFile::ListFiles(text_);
  // Compares plain units, so letter case counts: "B.TKT" sorts before "a.TKT".
  std::sort(names.begin(), names.end(),
            [](const CKString& a, const CKString& b) { return a.str() < b.str(); });
  return names;
}

std::vector<CKString> SpoolDirectory::ListTicketNames() const {
  std::vector<CKString> names = ListNames();
  std::erase_if(names, [](const CKString& name) { return !IsTicketName(name.view()); });
  return names;
}

void SpoolDirectory::DeleteJobFiles(std::u16string_view ticketName) const {
  // The leading :: is needed, as the plain name would find this member instead of the free
  // function.
  if (const auto ticketPath = PathOf(ticketName)) ::DeleteJobFiles(*ticketPath);
}
