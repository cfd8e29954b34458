/*
 * Checks the decoder and size calculation for file-change records against buffers built by hand.
 * Lay turns a list of changes into bytes, and the tests decode those bytes and compare the result
 * with the list they began with. Both layouts, padded and packed, go through the same decoder.
 * Further cases cut the byte count short and check record sizes directly.
 */
#include "platform/file_notify_records.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory_watch_fixture.h"

namespace kvspl::test {
namespace {

// Lays `changes` out as the system does: each record padded to 4 bytes as Windows writes them,
// or packed as Wine (8.0) writes them.
std::vector<std::byte> Lay(const Changes& changes, bool padded) {
  std::vector<std::byte> bytes;
  size_t last = 0;
  for (const DirectoryChange& change : changes) {
    const std::u16string_view name = change.name.view();
    const uint32_t name_bytes = static_cast<uint32_t>(name.size() * sizeof(char16_t));
    // For "A.TKT" the name takes 10 bytes: the record is 22 bytes packed and 24 padded.
    const size_t size = padded ? FileNotifyRecordSize(change) : kFileNotifyHeaderSize + name_bytes;
    // A record's distance to the next is known only when the next one is added, so it is patched
    // into the previous header here. The last record keeps 0, which marks the end.
    if (!bytes.empty()) {
      const uint32_t next = static_cast<uint32_t>(bytes.size() - last);
      std::memcpy(bytes.data() + last, &next, sizeof next);
    }
    last = bytes.size();
    // The new bytes are zero, so any padding after the name is zero too.
    bytes.resize(bytes.size() + size);
    const uint32_t header[3] = {0, static_cast<uint32_t>(change.action), name_bytes};
    // Copied bytewise because a packed record can start at an address not aligned for uint32_t.
    std::memcpy(bytes.data() + last, header, sizeof header);
    std::memcpy(bytes.data() + last + kFileNotifyHeaderSize, name.data(), name_bytes);
  }
  return bytes;
}

TEST(FileNotifyRecordsTest, RecordsAreReadPaddedOrPacked) {
  const Changes changes = {
      {kAdded, u"A.TKT"},  // an odd length: the next record starts misaligned when packed
      {kRenamedOldName, u"JOB1.TKT"},
      {kRenamedNewName, u"J\u00f6b\u2713.PRN"},
      {kRemoved, u""},
  };
  for (const bool padded : {true, false}) {
    SCOPED_TRACE(padded ? "padded" : "packed");
    const std::vector<std::byte> bytes = Lay(changes, padded);
    EXPECT_EQ(DecodeFileNotifyRecords(bytes.data(), bytes.size()), changes);
  }
}

TEST(FileNotifyRecordsTest, NothingPastTheByteCountIsRead) {
  const Changes changes = {{kAdded, u"ONE.TKT"}, {kAdded, u"TWO.TKT"}};
  const std::vector<std::byte> bytes = Lay(changes, true);
  const size_t first = FileNotifyRecordSize(changes[0]);
  // "ONE.TKT" is 14 bytes of name, so the first record is 12 + 14 = 26 bytes, padded to 28. A
  // count of 25 cuts that name by one byte and yields nothing; 28 yields one change; 40 adds only
  // the second header, so still one.
  const struct {
    size_t bytes;
    size_t changes;
  } cases[] = {
      {0, 0},
      {kFileNotifyHeaderSize - 1, 0},
      {kFileNotifyHeaderSize + 13, 0},  // the first name cut short
      {first, 1},
      {first + kFileNotifyHeaderSize, 1},  // the second name missing
      {bytes.size(), 2},
  };
  for (const auto& c : cases) {
    // The buffer always holds both records in full; only the count passed in shrinks, so a decoder
    // that trusted the lengths inside the records would return too many changes.
    EXPECT_EQ(DecodeFileNotifyRecords(bytes.data(), c.bytes),
              Changes(changes.begin(), changes.begin() + c.changes))
        << c.bytes << " bytes";
  }
}

TEST(FileNotifyRecordsTest, ARecordIsItsHeaderAndNamePaddedToFourBytes) {
  // Names count two bytes a unit: "A" gives 12 + 2 = 14, rounded up to 16, while "AB" gives
  // exactly 16 and gets no padding.
  for (const auto& [name, size] : {std::pair<const char16_t*, size_t>{u"", 12},
                                   {u"A", 16},
                                   {u"AB", 16},
                                   {u"ABC", 20},
                                   {u"ABCD.TKT", 28}}) {
    EXPECT_EQ(FileNotifyRecordSize({kAdded, name}), size) << CKString(name).ToUtf8();
  }
}

}  // namespace
}  // namespace kvspl::test
