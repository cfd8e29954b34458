/*
 * Computes what a change costs in the notification buffer, and decodes such a buffer by stepping
 * from record to record.
 */
#include "platform/file_notify_records.h"

#include <cstdint>
#include <cstring>
#include <string>

size_t FileNotifyRecordSize(const DirectoryChange& change) {
  // Rounds up to a multiple of 4: a 5-unit name gives 12 + 10 = 22, so 24.
  return (kFileNotifyHeaderSize + change.name.view().size() * sizeof(char16_t) + 3) & ~size_t{3};
}

std::vector<DirectoryChange> DecodeFileNotifyRecords(const std::byte* records, size_t bytes) {
  std::vector<DirectoryChange> changes;
  for (size_t offset = 0; offset + kFileNotifyHeaderSize <= bytes;) {
    uint32_t header[3];  // NextEntryOffset, Action, FileNameLength
    std::memcpy(header, records + offset, sizeof header);
    // The loop condition keeps this subtraction from wrapping below zero.
    if (header[2] > bytes - offset - kFileNotifyHeaderSize) break;
    std::u16string name(header[2] / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), records + offset + kFileNotifyHeaderSize,
                name.size() * sizeof(char16_t));
    changes.push_back(
        {static_cast<DirectoryChange::Action>(header[1]), CKString(std::u16string_view(name))});
    // Without this stop, an offset of 0 would decode the same record forever.
    if (header[0] == 0) break;
    offset += header[0];
  }
  return changes;
}
