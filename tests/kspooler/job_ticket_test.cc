#include "kspooler/job_ticket.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kspooler/job_ticket_writer.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

CKString PathText(const std::filesystem::path& path) { return CKString::FromUtf8(path.string()); }

// The whole block as bytes: record, TrailerLength and trailer.
std::string BlockBytes(CJobTicketFile& file) {
  const auto* bytes = reinterpret_cast<const char*>(file.GetJobTicket());
  return std::string(bytes, kTicketHeaderSize + file.GetJobTicket()->TrailerLength);
}

// Byte strings compared with a short report (the first difference), not a dump of 5820 bytes.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                     << ", first difference at " << (a - actual.begin());
}

std::string FreshBlock() {
  CJobTicketFile file;
  return BlockBytes(file);
}

JobTicketFields Fields(const std::string& version) {
  JobTicketFields f;
  SetTicketVersion(f, version);
  f.PortType = kPortTypeRawTcp;
  f.PrinterName = u"Office Printer";
  f.Destination = u"192.0.2.7";
  f.DocumentName = u"report.pdf";
  f.JobId = 42;
  return f;
}

JobTicketFields Header(uint32_t kind, uint32_t major, uint32_t minor) {
  JobTicketFields f = Fields("2.0");
  f.RecordKind = kind;
  f.VersionMajor = major;
  f.VersionMinor = minor;
  return f;
}

JobTicketFields WithTrailer(std::string trailer, std::optional<uint32_t> length = std::nullopt) {
  JobTicketFields f = Fields("2.0");
  f.PortType = kPortTypeCloud;
  f.TrailerData = std::move(trailer);
  f.trailer_length = length;
  return f;
}

std::string Encode(JobTicketFields f) { return EncodeJobTicket(f); }

std::string Cut(JobTicketFields f, size_t size) {
  f.truncate_to = size;
  return EncodeJobTicket(f);
}

std::string Extra(JobTicketFields f, std::string extra) {
  f.extra_bytes = std::move(extra);
  return EncodeJobTicket(f);
}

std::string NoTrailerSection(JobTicketFields f) {
  f.trailer_section = false;
  return EncodeJobTicket(f);
}

std::string WithTrailerSection(JobTicketFields f) {
  f.trailer_section = true;
  return EncodeJobTicket(f);
}

// The block a successful read must leave: the file's record (zeros past a short file's end),
// then TrailerLength and the trailer.
std::string ExpectedBlock(const std::string& file) {
  std::string block = file.substr(0, kTicketRecordSize);
  block.resize(kTicketRecordSize, '\0');
  const std::string trailer = file.size() > kTicketHeaderSize ? file.substr(kTicketHeaderSize) : "";
  const uint32_t length = static_cast<uint32_t>(trailer.size());
  block.append(reinterpret_cast<const char*>(&length), sizeof length);
  return block + trailer;
}

void ExpectEmptyRecord(CJobTicketFile& file) {
  const JobTicket& t = *file.GetJobTicket();
  EXPECT_TRUE(SameBytes(BlockBytes(file), std::string(kTicketHeaderSize, '\0')));
  EXPECT_EQ(t.PortType, 0u);
  EXPECT_EQ(t.TrailerLength, 0u);
  EXPECT_TRUE(TicketDestination(t).IsEmpty());
  EXPECT_TRUE(GetTrailerByteBuffer(&t).empty());
}

std::string Repeat(size_t count, char c) { return std::string(count, c); }

TEST(JobTicketTest, ReadTable) {
  const std::string trailer16 = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string file;
    int result;
  } cases[] = {
      {"0.1 complete", Encode(Fields("0.1")), CJobTicketFile::kReadOk},
      {"0.1 with one byte more", Extra(Fields("0.1"), "x"), CJobTicketFile::kReadFailure},
      {"0.1 followed by a trailer section", WithTrailerSection(Fields("0.1")),
       CJobTicketFile::kReadFailure},
      {"0.1 cut inside PrinterName", Cut(Fields("0.1"), 100), CJobTicketFile::kReadOk},
      {"0.1 cut after the version", Cut(Fields("0.1"), 20), CJobTicketFile::kReadOk},
      {"2.0 with an empty trailer", Encode(Fields("2.0")), CJobTicketFile::kReadOk},
      {"2.0 with a 16-byte trailer", Encode(WithTrailer(trailer16)), CJobTicketFile::kReadOk},
      {"2.0 with a 100000-byte trailer", Encode(WithTrailer(Repeat(100000, 't'))),
       CJobTicketFile::kReadOk},
      {"2.0 length 16, 15 bytes", Encode(WithTrailer(trailer16.substr(1), 16)),
       CJobTicketFile::kReadFailure},
      {"2.0 length 16, 17 bytes", Extra(WithTrailer(trailer16), "!"), CJobTicketFile::kReadFailure},
      {"2.0 length 0, one byte more", Extra(Fields("2.0"), "!"), CJobTicketFile::kReadFailure},
      {"2.0 without a length word", NoTrailerSection(Fields("2.0")), CJobTicketFile::kReadFailure},
      {"2.0 with half a length word", Cut(Fields("2.0"), kTicketRecordSize + 2),
       CJobTicketFile::kReadFailure},
      {"2.0 cut inside the record", Cut(Fields("2.0"), 1000), CJobTicketFile::kReadFailure},
      {"empty file: the fresh header reads as 2.0", "", CJobTicketFile::kReadFailure},
      {"only RecordKind", Cut(Fields("0.1"), 4), CJobTicketFile::kReadFailure},
      {"version 2.1", Encode(Header(1, 2, 1)), CJobTicketFile::kUnrecognisedHeader},
      {"version 0.0", Encode(Header(1, 0, 0)), CJobTicketFile::kUnrecognisedHeader},
      {"version 1.0", Encode(Header(1, 1, 0)), CJobTicketFile::kUnrecognisedHeader},
      {"RecordKind 2", Encode(Header(2, 0, 1)), CJobTicketFile::kUnrecognisedHeader},
      {"RecordKind 0", Encode(Header(0, 2, 0)), CJobTicketFile::kUnrecognisedHeader},
      {"0.1 major cut off: 0.0", Cut(Fields("0.1"), 16), CJobTicketFile::kUnrecognisedHeader},
  };

  TempDir dir;
  const auto path = dir / "JOB.TKT";
  for (const Case& c : cases) {
    // The words at offsets 4, 8 and 20 never change the result: try them clear and all set.
    for (const uint32_t filler : {0u, 0xFFFFFFFFu}) {
      std::string file = c.file;
      for (const size_t offset : {4, 8, 20}) {
        if (file.size() >= offset + 4) std::memset(file.data() + offset, filler & 0xFF, 4);
      }
      WriteFile(path, file);
      SCOPED_TRACE(std::string(c.name) + (filler ? ", reserved words set" : ""));

      // A fresh reader, and one that has read a ticket with a trailer before: both must end up
      // with the same record.
      CJobTicketFile fresh;
      CJobTicketFile reused;
      WriteFile(dir / "OLD.TKT", Encode(WithTrailer(Repeat(64, 'o'))));
      ASSERT_EQ(reused.Read(PathText(dir / "OLD.TKT")), CJobTicketFile::kReadOk);

      for (CJobTicketFile* reader : {&fresh, &reused}) {
        ASSERT_EQ(reader->Read(PathText(path)), c.result);
        if (c.result == CJobTicketFile::kReadOk) {
          EXPECT_TRUE(SameBytes(BlockBytes(*reader), ExpectedBlock(file)));
          const ByteBuffer trailer = GetTrailerByteBuffer(reader->GetJobTicket());
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer.data()), trailer.size()),
                    ExpectedBlock(file).substr(kTicketHeaderSize));
          EXPECT_EQ(reader->GetTrailerData(),
                    reinterpret_cast<uint8_t*>(reader->GetJobTicket()) + kTicketHeaderSize);
        } else {
          ExpectEmptyRecord(*reader);
        }
      }
    }
  }
}

TEST(JobTicketTest, FieldsOfACompleteTicket) {
  TempDir dir;
  JobTicketFields f = WithTrailer("token");
  f.SendEndOfJobByte = 1;
  f.PortType = kPortTypeUsb;
  f.Destination = u"USB001";
  f.PrinterName = u"Büro \u20ac";
  WriteFile(dir / "A.TKT", EncodeJobTicket(f));
  CJobTicketFile file;
  ASSERT_EQ(file.Read(PathText(dir / "A.TKT")), CJobTicketFile::kReadOk);
  const JobTicket& t = *file.GetJobTicket();
  EXPECT_EQ(t.RecordKind, 1u);
  EXPECT_EQ(t.SendEndOfJobByte, 1u);
  EXPECT_EQ(t.PortType, kPortTypeUsb);
  EXPECT_EQ(TicketPrinterName(t).str(), u"Büro \u20ac");
  EXPECT_EQ(TicketDestination(t).str(), u"USB001");
  EXPECT_EQ(TicketDocumentName(t).str(), u"report.pdf");
  EXPECT_EQ(t.JobId, 42u);
  EXPECT_EQ(t.TrailerLength, 5u);
  EXPECT_EQ(std::memcmp(file.GetTrailerData(), "token", 5), 0);
}

// Texts that fill their regions without a NUL stop at the region's end: Destination is 2372
// units and never runs on into DocumentName, which follows it at offset 5292.
TEST(JobTicketTest, TextsWithoutNulStopAtTheirRegion) {
  CJobTicketFile file;
  ASSERT_EQ(file.Read(PathText(FixturePath("tickets/destination_without_nul.TKT"))),
            CJobTicketFile::kReadOk);
  const JobTicket& t = *file.GetJobTicket();
  EXPECT_EQ(TicketDestination(t).str(), std::u16string(2371, u'D') + u"Z");
  EXPECT_EQ(TicketPrinterName(t).str(), std::u16string(260, u'P'));
  EXPECT_EQ(TicketDocumentName(t).str(), u"report.pdf");
  EXPECT_EQ(t.JobId, 16909060u);
}

TEST(JobTicketTest, ShortVersion01TicketReadsZerosPastItsEnd) {
  CJobTicketFile file;
  ASSERT_EQ(file.Read(PathText(FixturePath("tickets/short_v01.TKT"))), CJobTicketFile::kReadOk);
  const JobTicket& t = *file.GetJobTicket();
  EXPECT_EQ(t.PortType, kPortTypeRawTcp);
  // 100 bytes end 36 units into PrinterName.
  EXPECT_EQ(TicketPrinterName(t).str(), u"Printer name cut by the end of the f");
  EXPECT_TRUE(TicketDestination(t).IsEmpty());
  EXPECT_EQ(t.JobId, 0u);
  EXPECT_EQ(t.TrailerLength, 0u);
}

// A length word larger than what follows fails the read before any block is set aside for it:
// the reader keeps its block (Grow would have replaced it).
TEST(JobTicketTest, LengthWordBeyondTheFileSetsNothingAside) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
  } cases[] = {
      {"0xFFFFFFFF (fixture)", FixturePath("tickets/trailer_length_max.TKT")},
      {"0x80000000", dir / "B.TKT"},
      {"one more than the rest", dir / "C.TKT"},
  };
  WriteFile(dir / "B.TKT", Encode(WithTrailer("0123456789abcdef", 0x80000000u)));
  WriteFile(dir / "C.TKT", Encode(WithTrailer("0123456789abcdef", 17)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CJobTicketFile file;
    const JobTicket* before = file.GetJobTicket();
    EXPECT_EQ(file.Read(PathText(c.path)), CJobTicketFile::kReadFailure);
    EXPECT_EQ(file.GetJobTicket(), before);
    ExpectEmptyRecord(file);
  }
}

// A ticket that cannot be opened leaves the record as it was: the fresh one, or the last ticket
// read. Directories and FIFOs count as not openable, and a FIFO must not block the reader.
TEST(JobTicketTest, CannotOpenLeavesRecordUntouched) {
  TempDir dir;
  std::filesystem::create_directory(dir / "DIR.TKT");
  ASSERT_EQ(mkfifo((dir / "FIFO.TKT").c_str(), 0600), 0);
  WriteFile(dir / "OK.TKT", Encode(WithTrailer("secret")));

  CJobTicketFile fresh;
  CJobTicketFile used;
  ASSERT_EQ(used.Read(PathText(dir / "OK.TKT")), CJobTicketFile::kReadOk);
  const std::string used_block = BlockBytes(used);
  for (const char* name : {"missing.TKT", "DIR.TKT", "FIFO.TKT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fresh.Read(PathText(dir / name)), CJobTicketFile::kCannotOpen);
    EXPECT_TRUE(SameBytes(BlockBytes(fresh), FreshBlock()));
    EXPECT_EQ(used.Read(PathText(dir / name)), CJobTicketFile::kCannotOpen);
    EXPECT_TRUE(SameBytes(BlockBytes(used), used_block));
  }
}

TEST(JobTicketTest, FreshRecordGrowAndClear) {
  CJobTicketFile file;
  const JobTicket& fresh = *file.GetJobTicket();
  EXPECT_EQ(fresh.RecordKind, 1u);
  EXPECT_EQ(fresh.VersionMajor, 2u);
  EXPECT_EQ(fresh.VersionMinor, 0u);
  EXPECT_EQ(fresh.PortType, 0u);
  EXPECT_EQ(fresh.TrailerLength, 0u);
  EXPECT_TRUE(GetTrailerByteBuffer(&fresh).empty());
  EXPECT_TRUE(GetTrailerByteBuffer(nullptr).empty());

  // Grow keeps the record, sets TrailerLength and gives a zeroed trailer after it.
  file.GetJobTicket()->JobId = 77;
  file.GetJobTicket()->TrailerLength = 3;  // replaced by Grow's length
  ASSERT_TRUE(file.Grow(8));
  JobTicket& grown = *file.GetJobTicket();
  EXPECT_EQ(grown.JobId, 77u);
  EXPECT_EQ(grown.RecordKind, 1u);
  EXPECT_EQ(grown.TrailerLength, 8u);
  EXPECT_EQ(file.GetTrailerData(), reinterpret_cast<uint8_t*>(&grown) + kTicketHeaderSize);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.GetTrailerData()), 8), std::string(8, '\0'));
  std::memcpy(file.GetTrailerData(), "abcdefgh", 8);
  const ByteBuffer trailer = GetTrailerByteBuffer(&grown);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer.data()), trailer.size()), "abcdefgh");

  // Clear zeroes the header and as much of the trailer as asked, never past the block.
  file.Clear(4);
  EXPECT_EQ(grown.RecordKind, 0u);
  EXPECT_EQ(grown.TrailerLength, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.GetTrailerData()), 8),
            std::string(4, '\0') + "efgh");
  file.Clear(0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(file.GetTrailerData()), 8), std::string(8, '\0'));
}

// A writer the in-use test cannot see: the ticket grows in steps between the reader's looks, and
// is read once it is whole. The settle time is long, so only the writer's steps decide.
TEST(JobTicketTest, ATicketStillBeingWrittenIsReadOnceWhole) {
  const std::string v20 = Encode(WithTrailer("sealed-token-bytes"));
  const std::string v01 = Encode(Fields("0.1"));
  struct Case {
    const char* what;
    std::string whole;
    std::vector<size_t> steps;  // the file's size at the start and after each of the writer's steps
  } cases[] = {
      {"empty, then whole", v20, {0, v20.size()}},
      {"record in parts, then its trailer", v20, {100, 5818, kTicketHeaderSize + 3, v20.size()}},
      {"version 0.1 cut in its record", v01, {3000, v01.size()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "JOB.TKT";
    WriteFile(path, c.whole.substr(0, c.steps[0]));
    size_t step = 0;
    const auto write_next = [&] {
      if (step + 1 < c.steps.size()) WriteFile(path, c.whole.substr(0, c.steps[++step]));
    };
    CJobTicketFile file;
    ASSERT_EQ(ReadSettledTicket(file, PathText(path), std::chrono::minutes(5), write_next),
              CJobTicketFile::kReadOk);
    EXPECT_EQ(step + 1, c.steps.size());
    EXPECT_TRUE(SameBytes(BlockBytes(file), ExpectedBlock(c.whole)));
  }
}

// A complete ticket is read at once; a broken one that no longer changes is given up once the
// settle time has passed (here none), with the reader's own result.
TEST(JobTicketTest, SettledReadWaitsOnlyForATicketThatIsStillChanging) {
  const std::string whole = Encode(Fields("2.0"));
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"complete", whole, CJobTicketFile::kReadOk},
      {"cut", whole.substr(0, 5818), CJobTicketFile::kReadFailure},
      {"empty", "", CJobTicketFile::kReadFailure},
      {"unrecognised header", Encode(Header(2, 2, 0)), CJobTicketFile::kUnrecognisedHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "JOB.TKT", c.bytes);
    int pauses = 0;
    CJobTicketFile file;
    EXPECT_EQ(ReadSettledTicket(file, PathText(dir / "JOB.TKT"), std::chrono::milliseconds(0),
                                [&] { ++pauses; }),
              c.result);
    EXPECT_EQ(pauses, 0);
  }
  // Missing: nothing will come, so no waiting either.
  TempDir dir;
  CJobTicketFile file;
  int pauses = 0;
  EXPECT_EQ(ReadSettledTicket(file, PathText(dir / "NONE.TKT"), std::chrono::minutes(5),
                              [&] { ++pauses; }),
            CJobTicketFile::kCannotOpen);
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace kvspl::test
