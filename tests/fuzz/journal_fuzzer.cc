// The spool journal's reader: whatever a power cut, a full disk or a user left in the file, it
// reads within the bytes it is given, stops at the first record that is not whole and sound, and
// what it read is exactly what the encoders write for the header and records it returns.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kspooler/journal_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ParsedJournal parsed = ParseJournal(bytes);
  if (parsed.readBytes > size) std::abort();
  if (parsed.damage.empty() != (parsed.headerRead && parsed.readBytes == size)) std::abort();
  if (!parsed.headerRead) {
    if (!parsed.records.empty() || parsed.readBytes != 0) std::abort();
    return 0;
  }
  std::string again = EncodeJournalHeader(parsed.directoryIndex);
  for (const JournalRecord& record : parsed.records) {
    if (record.key.name.empty() || record.key.name.size() > kJournalMaxNameUnits) std::abort();
    again += EncodeJournalRecord(record);
  }
  if (again != bytes.substr(0, parsed.readBytes)) std::abort();
  return 0;
}
