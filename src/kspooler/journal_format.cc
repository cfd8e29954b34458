/*
 * Turns journal headers and records into bytes and reads them back. Both encoders append fields
 * with Put and finish with a checksum of all they have written so far. ParseJournal checks the
 * header, then takes one record at a time: length bounds first, then the checksum, then the fields
 * through ReadPayload. ReadPayload refuses values the encoder would not write, which keeps
 * decoding and encoding exact inverses, so a new rule on one side needs its match on the other.
 */
#include "kspooler/journal_format.h"

#include <zlib.h>

#include <array>
#include <cstring>

namespace {

constexpr std::string_view kMagic = "KVSPLJNL";
constexpr uint32_t kVersion = 1;
// Kind 1, ending 1, name length 2, then index, size, last write and bytes at 8 each: 36.
constexpr size_t kRecordFixedPayload = 36;
constexpr size_t kRecordOverhead = 4 + kRecordFixedPayload + 4;
// Kinds 4 and 5 hold the time after the bytes; kind 5 is an ending with its time.
constexpr size_t kTimeWidth = 8;
constexpr uint8_t kEndedWithTime = 5;

bool HasTime(uint8_t kind) { return kind == 4 || kind == kEndedWithTime; }

// The kind as the file holds it.
uint8_t WireKind(const JournalRecord& record) {
  if (record.kind == JournalRecordKind::kEnded && record.time != 0) return kEndedWithTime;
  return static_cast<uint8_t>(record.kind);
}

// A 10-unit name makes a payload of 36 + 20 = 56 bytes in kind 1 and 44 + 20 = 64 in kind 5.
size_t FixedPayload(uint8_t kind) { return kRecordFixedPayload + (HasTime(kind) ? kTimeWidth : 0); }

// The ending codes of the format: fixed, whatever the order of the enumeration.
constexpr std::array<JobEnding, 7> kEndingCodes = {
    JobEnding::kDelivered,    JobEnding::kFailed,    JobEnding::kNoTransport,
    JobEnding::kMessageShown, JobEnding::kWithdrawn, JobEnding::kBoundReached,
    JobEnding::kAbandoned,
};

// The code is the table position plus one, and ReadPayload undoes it, so reordering the table
// would change the meaning of journals already on disk.
uint8_t EndingCode(JobEnding ending) {
  for (size_t i = 0; i < kEndingCodes.size(); ++i) {
    if (kEndingCodes[i] == ending) return static_cast<uint8_t>(i + 1);
  }
  return 2;  // failed
}

uint32_t Checksum(std::string_view bytes) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                     reinterpret_cast<const Bytef*>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

// Low byte first on any host: 259 (0x0103) in width 2 becomes 03 01. Bits above the width are
// dropped.
void Put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Does no bounds check; the caller must know that offset + width lies within the bytes.
uint64_t Get(std::string_view bytes, size_t offset, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    // Without the unsigned char step, a byte of 0x80 or more could sign-extend and set every
    // higher bit.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// The payload's fields, or an empty text naming the first that is not sound.
std::string ReadPayload(std::string_view payload, JournalRecord* record) {
  // The fixed offsets up to 36 are within reach because ParseJournal passes no payload under 38
  // bytes.
  const auto kind = static_cast<uint8_t>(payload[0]);
  const auto ending = static_cast<uint8_t>(payload[1]);
  const size_t units = Get(payload, 2, 2);
  if (kind < 1 || kind > kEndedWithTime) return "unknown record kind " + std::to_string(kind);
  record->kind =
      kind == kEndedWithTime ? JournalRecordKind::kEnded : static_cast<JournalRecordKind>(kind);
  if (record->kind == JournalRecordKind::kEnded) {
    if (ending < 1 || ending > kEndingCodes.size())
      return "unknown ending " + std::to_string(ending);
    record->ending = kEndingCodes[ending - 1];
  } else if (ending != 0) {
    return "ending on a record of kind " + std::to_string(kind);
  }
  const size_t fixed = FixedPayload(kind);
  // The exact match also protects the time and name reads below, which rely on these sizes.
  if (units == 0 || units > kJournalMaxNameUnits || payload.size() != fixed + 2 * units) {
    return "record length does not match its name";
  }
  record->key.index = Get(payload, 4, 8);
  record->key.size = static_cast<int64_t>(Get(payload, 12, 8));
  record->key.lastWrite = static_cast<int64_t>(Get(payload, 20, 8));
  record->bytes = Get(payload, 28, 8);
  if (record->kind == JournalRecordKind::kStarted && record->bytes != 0) {
    return "bytes on a record of kind 1";
  }
  if (HasTime(kind)) {
    record->time = static_cast<int64_t>(Get(payload, kRecordFixedPayload, kTimeWidth));
    // The encoder writes an ending with time 0 as kind 2, so this record could not be encoded back
    // to the same bytes.
    if (kind == kEndedWithTime && record->time == 0) return "no time on a record of kind 5";
  }
  record->key.name.resize(units);
  for (size_t i = 0; i < units; ++i) {
    record->key.name[i] = static_cast<char16_t>(Get(payload, fixed + 2 * i, 2));
  }
  return {};
}

}  // namespace

std::string EncodeJournalHeader(uint64_t directoryIndex) {
  std::string out(kMagic);
  Put(out, kVersion, 4);
  Put(out, directoryIndex, 8);
  Put(out, 0, 4);
  Put(out, Checksum(out), 4);
  return out;
}

std::string EncodeJournalRecord(const JournalRecord& record) {
  const size_t units = record.key.name.size();
  // The limit also keeps the length within its two-byte field.
  if (units == 0 || units > kJournalMaxNameUnits) return {};
  const uint8_t kind = WireKind(record);
  std::string out;
  out.reserve(kRecordOverhead + kTimeWidth + 2 * units);
  Put(out, FixedPayload(kind) + 2 * units, 4);
  Put(out, kind, 1);
  // A leftover ending in a record of another kind is written as 0, since ReadPayload refuses
  // anything else there.
  Put(out, record.kind == JournalRecordKind::kEnded ? EndingCode(record.ending) : 0, 1);
  Put(out, units, 2);
  Put(out, record.key.index, 8);
  Put(out, static_cast<uint64_t>(record.key.size), 8);
  Put(out, static_cast<uint64_t>(record.key.lastWrite), 8);
  Put(out, record.kind == JournalRecordKind::kStarted ? 0 : record.bytes, 8);
  if (HasTime(kind)) Put(out, static_cast<uint64_t>(record.time), kTimeWidth);
  for (const char16_t unit : record.key.name) Put(out, unit, 2);
  // The argument is computed before Put appends, so the checksum covers the length word and
  // payload but not itself.
  Put(out, Checksum(out), 4);
  return out;
}

ParsedJournal ParseJournal(std::string_view bytes) {
  ParsedJournal parsed;
  if (bytes.size() < kJournalHeaderSize) {
    parsed.damage = bytes.empty() ? "empty" : "header cut short";
    return parsed;
  }
  // The checksum comes before the version test, so a version is reported only from an undamaged
  // header.
  if (bytes.substr(0, kMagic.size()) != kMagic || Get(bytes, 20, 4) != 0 ||
      Get(bytes, 24, 4) != Checksum(bytes.substr(0, 24))) {
    parsed.damage = "unrecognised header";
    return parsed;
  }
  if (const uint64_t version = Get(bytes, 8, 4); version != kVersion) {
    parsed.damage = "version " + std::to_string(version);
    return parsed;
  }
  parsed.headerRead = true;
  parsed.directoryIndex = Get(bytes, 12, 8);
  size_t offset = kJournalHeaderSize;
  while (offset < bytes.size()) {
    const std::string_view rest = bytes.substr(offset);
    if (rest.size() < 4) {
      parsed.damage = "record cut short";
      break;
    }
    const uint64_t length = Get(rest, 0, 4);
    // Bounds the length to 38 through 562 before it is used; ReadPayload later checks it exactly
    // against kind and name.
    if (length < kRecordFixedPayload + 2 ||
        length > kRecordFixedPayload + kTimeWidth + 2 * kJournalMaxNameUnits) {
      parsed.damage = "record length " + std::to_string(length);
      break;
    }
    if (rest.size() < 4 + length + 4) {
      parsed.damage = "record cut short";
      break;
    }
    if (Get(rest, 4 + length, 4) != Checksum(rest.substr(0, 4 + length))) {
      parsed.damage = "record checksum mismatch";
      break;
    }
    JournalRecord record;
    if (std::string wrong = ReadPayload(rest.substr(4, length), &record); !wrong.empty()) {
      parsed.damage = std::move(wrong);
      break;
    }
    parsed.records.push_back(std::move(record));
    // Moves on only after the record is accepted: a 56-byte payload takes the offset from 28 to
    // 92.
    offset += 4 + length + 4;
  }
  // After damage this is the start of the refused record; otherwise it is the full size.
  parsed.readBytes = offset;
  return parsed;
}
