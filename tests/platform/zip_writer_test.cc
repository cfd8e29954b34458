/*
 * Checks ZipWriter from the outside: a source file goes into a temporary folder, Pack creates,
 * fills and closes an archive from it, and the result is then judged without the writer's help.
 * Python's zipfile and unzip act as independent readers, while one test walks the raw header bytes
 * and inflates the data with zlib. Other tests hold the rules for entry names, the sources that
 * are refused, and what happens to a file or link already at the target path. A test calls the
 * archive functions itself where one handle must take several AddFile calls.
 */
#include "platform/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Builds the value from the highest byte down, as ZIP stores numbers low byte first: the bytes 50
// 4b 03 04 give 0x04034b50. Without the cast to unsigned char, a byte of 0x80 or more could be
// sign-extended and overwrite the upper bits. The caller must make sure that at + 3 lies inside
// the string.
uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
// Low byte first again: 00 08 gives 0x0800. The shift and the OR work on int, hence the cast back
// to 16 bits.
uint16_t U16At(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Print-like data: PostScript-ish lines with varying numbers, and now and then a run of random
// bytes as embedded images have.
std::string PrintLikeData(size_t size, unsigned seed) {
  // Seeding with a given number makes the content repeatable, so a failing case fails again with
  // the same bytes.
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    data += std::to_string(random() % 600) + " " + std::to_string(random() % 800) +
            " moveto (Line of text " + std::to_string(random() % 100000) + ") show\n";
    // About one line in fifty is followed by 300 random bytes, which mixes stretches that compress
    // badly into text that compresses well.
    if (random() % 50 == 0) {
      for (int i = 0; i < 300; ++i) data += static_cast<char>(random());
    }
  }
  // The loop stops only after reaching or passing the size, so the surplus is cut off, possibly in
  // the middle of a line.
  data.resize(size);
  return data;
}

// Packs `source` as `entry_name` into `archive`; the AddFile result.
int Pack(const std::filesystem::path& archive, const CKString& entry_name,
         const std::filesystem::path& source) {
  ZipArchiveHandle handle = ZipWriter::CreateArchive(Path(archive));
  // Without a handle there is nothing to add to or close; -1 reports that the archive could not be
  // created.
  if (!handle) return -1;
  const int result = ZipWriter::AddFile(*handle, entry_name, Path(source));
  // The archive is closed after a refused source too, so the handle is given up on both paths. The
  // result of closing matters only when the entry went in.
  const int closed = ZipWriter::CloseArchive(std::move(handle));
  if (result == 0) {
    EXPECT_EQ(closed, 0);
  }
  return result;
}

// Python's zipfile reads the archive: it must hold exactly one entry named `name` whose bytes
// equal those of `original` (CRC checked by zipfile as it reads).
void ExpectPythonReads(const std::filesystem::path& archive, const std::string& name,
                       const std::filesystem::path& original) {
  // Paths and name travel as arguments, so they need no quoting inside the script; with -c,
  // sys.argv[1] is the first argument after it. The flags are compared as a whole, so any bit
  // besides the UTF-8 one fails. A failed assert ends Python with a non-zero exit code and its
  // message on stderr.
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "assert names == [sys.argv[2]], names\n"
      "info = z.getinfo(sys.argv[2])\n"
      "assert info.flag_bits == 0x800 and info.compress_type == 8, info\n"
      "assert z.read(sys.argv[2]) == open(sys.argv[3], 'rb').read(), 'content'\n"
      "assert z.testzip() is None\n";
  const ProgramResult python = RunProgram(
      {"/usr/bin/env", "python3", "-c", script, archive.string(), name, original.string()});
  EXPECT_EQ(python.exit_code, 0) << python.err;
}

// unzip -t unpacks in memory and compares checksums without writing files, which gives a second
// opinion from a reader unrelated to Python's.
void ExpectUnzipTests(const std::filesystem::path& archive) {
  const ProgramResult unzip = RunProgram({"/usr/bin/env", "unzip", "-t", archive.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
}

TEST(ZipWriterTest, ZipfileAndUnzipReadTheEntryBack) {
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty file", ""},
      {"one byte", "x"},
      {"print-like, several buffers", PrintLikeData(3 * 1024 * 1024 + 17, 1)},
      {"incompressible", RandomBytes(700 * 1024, 2)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same two paths, so from the second one on the archive also replaces that
    // of the case before.
    const auto source = dir / "JOB1.PRN";
    const auto archive = dir / "JOB1.PRN.zip";
    WriteFile(source, c.content);
    ASSERT_EQ(Pack(archive, u"report.ps", source), 0);
    ExpectPythonReads(archive, "report.ps", source);
    ExpectUnzipTests(archive);
  }
}

TEST(ZipWriterTest, LocalHeaderCarriesCrcSizesAndUtf8Flag) {
  TempDir dir;
  const std::string content = PrintLikeData(200000, 3);
  WriteFile(dir / "in.PRN", content);
  ASSERT_EQ(Pack(dir / "out.zip", u"Bericht \u00fcber \u20ac.ps", dir / "in.PRN"), 0);
  const std::string zip = ReadFile(dir / "out.zip");
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the
  // "be" of "ber" would be read as part of \xbc.
  const std::string name =
      "Bericht \xc3\xbc"
      "ber \xe2\x82\xac.ps";
  const uint32_t crc =
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));

  // Guards the fixed offsets below: the local header is 30 bytes long, followed by the name.
  ASSERT_GT(zip.size(), 30u + name.size());
  EXPECT_EQ(U32At(zip, 0), 0x04034b50u);
  EXPECT_EQ(U16At(zip, 6), 0x0800);  // UTF-8 name; bit 3 (data descriptor) clear
  EXPECT_EQ(U16At(zip, 8), 8);       // deflate
  EXPECT_EQ(U32At(zip, 14), crc);
  const uint32_t compressed = U32At(zip, 18);
  EXPECT_EQ(U32At(zip, 22), content.size());
  EXPECT_EQ(U16At(zip, 26), name.size());
  // With no extra field, the data starts right after the name. The name here is 20 bytes long, so
  // that is offset 50.
  EXPECT_EQ(U16At(zip, 28), 0);
  EXPECT_EQ(zip.substr(30, name.size()), name);
  EXPECT_LT(compressed, content.size());

  // The deflate data ends where the central directory begins: no descriptor in between.
  const size_t directory = 30 + name.size() + compressed;
  // Every byte is accounted for: local header and name, data, a 46-byte directory entry with the
  // name again, and a 22-byte end record. With the 20-byte name the archive is 138 bytes longer
  // than the compressed data, which leaves no room for comments or extra fields.
  ASSERT_EQ(zip.size(), directory + 46 + name.size() + 22);
  EXPECT_EQ(U32At(zip, directory), 0x02014b50u);
  // A directory entry has one more 16-bit field near its start than the local header, so the same
  // values sit two bytes later: flags at 8 instead of 6, CRC at 16 instead of 14.
  EXPECT_EQ(U16At(zip, directory + 8), 0x0800);
  EXPECT_EQ(U32At(zip, directory + 16), crc);
  EXPECT_EQ(U32At(zip, directory + 20), compressed);
  EXPECT_EQ(U32At(zip, directory + 24), content.size());
  const size_t end = directory + 46 + name.size();
  EXPECT_EQ(U32At(zip, end), 0x06054b50u);
  EXPECT_EQ(U16At(zip, end + 10), 1);
  // The end record must point to the directory's first byte, since readers find the entries from
  // there.
  EXPECT_EQ(U32At(zip, end + 16), directory);

  // The data is a raw deflate stream of the content.
  z_stream stream{};
  // Negative window bits tell zlib to expect no zlib header or trailer, which is how ZIP holds
  // deflate data.
  ASSERT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  // The spare byte exposes a stream that yields more than the content; a buffer of the exact size
  // could not hold the surplus.
  std::string inflated(content.size() + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()) + 30 + name.size());
  stream.avail_in = compressed;
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  // Z_STREAM_END comes only if the stream's own end mark lies within the compressed size given by
  // the header.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(inflated, content);
}

TEST(ZipWriterTest, EntryNamesStayInsideTheArchive) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes
  auto repeat = [](const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
  };
  // Backslashes become slashes, and empty, "." and ".." parts are dropped, not resolved:
  // "a/../../b.ps" keeps its "a". A drive goes only when it is the first part left. The cut counts
  // bytes: 259 holds 86 euro signs (258 bytes), as an 87th would need 261. Dropping is also needed
  // after the cut, where 256 letters and "/..b.ps" would otherwise end in "/..".
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"report.ps", "report.ps"},
      {"dir\\sub\\report.ps", "dir/sub/report.ps"},
      {"/abs.ps", "abs.ps"},
      {"\\\\server\\share\\x.ps", "server/share/x.ps"},
      {"../x.ps", "x.ps"},
      {"..\\..\\x.ps", "x.ps"},
      {"a/../../b.ps", "a/b.ps"},
      {"./a//b/.", "a/b"},
      {"C:\\Users\\me\\doc.ps", "Users/me/doc.ps"},
      {"/C:/x.ps", "x.ps"},
      {"..\\d:\\x.ps", "x.ps"},
      {"a/C:/x.ps", "a/C:/x.ps"},  // not at the start: an odd folder name, nothing more
      {"C:doc.ps", "C:doc.ps"},    // a colon inside a name is just a character
      {"..ps", "..ps"},
      {"..", ""},
      {"/", ""},
      // Cut to 259 bytes, never inside a character.
      {repeat("a", 300), repeat("a", 259)},
      {repeat(e_acute, 130), repeat(e_acute, 129)},  // 260 bytes -> 258
      {std::string("x").append(repeat(e_acute, 130)),
       std::string("x").append(repeat(e_acute, 129))},  // 261 -> 259
      {repeat(euro, 100), repeat(euro, 86)},            // 300 -> 258
      {std::string("ab").append(repeat(clef, 70)),
       std::string("ab").append(repeat(clef, 64))},  // 282 -> 258
      // The cut must not leave a folder name or a ".." behind.
      {repeat("a", 258) + "/b.ps", repeat("a", 258)},
      {repeat("a", 256) + "/..b.ps", repeat("a", 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string stored = ZipWriter::StoredEntryName(CKString::FromUtf8(c.given));
    EXPECT_EQ(stored, c.stored);
    // Holds the limit by itself, even if an expected name in the table were wrong.
    EXPECT_LE(stored.size(), 259u);
  }

  // And in a real archive, unpacked by unzip into a folder, nothing lands outside it.
  TempDir dir;
  WriteFile(dir / "in.PRN", "%!PS\n");
  for (const char* name : {"..\\..\\evil.ps", "/tmp/evil.ps", "a/../../evil.ps"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Pack(dir / "out.zip", CKString::FromUtf8(name), dir / "in.PRN"), 0);
    // A fresh target for each name keeps files of the previous round from hiding or faking a
    // result.
    std::filesystem::remove_all(dir / "x");
    std::filesystem::create_directories(dir / "x" / "y");
    const ProgramResult unzip =
        RunProgram({"/usr/bin/env", "unzip", "-o", (dir / "out.zip").string(), "-d",
                    (dir / "x" / "y").string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.err;
    // The target lies two levels deep, so a name climbing one level would show up in x and one
    // climbing two levels in the temporary folder, which the next check lists.
    EXPECT_EQ(ListDir(dir / "x"), std::vector<std::string>{"y"});
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"in.PRN", "out.zip", "x"}));
  }
}

TEST(ZipWriterTest, MultiByteNameSurvivesTheRoundTrip) {
  TempDir dir;
  WriteFile(dir / "in.PRN", PrintLikeData(5000, 4));
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xe2\x82\xac";  // cut to 86 euro signs
  ASSERT_EQ(Pack(dir / "out.zip", CKString::FromUtf8(name + ".ps"), dir / "in.PRN"), 0);
  // The whole name is 303 bytes; the cut keeps 86 * 3 = 258 of them, so the extension goes too.
  ExpectPythonReads(dir / "out.zip", name.substr(0, 258), dir / "in.PRN");
  ExpectUnzipTests(dir / "out.zip");
}

TEST(ZipWriterTest, SourcesThatCannotBePacked) {
  TempDir dir;
  WriteFile(dir / "in.PRN", "data");
  std::filesystem::create_directory(dir / "folder.PRN");

  EXPECT_EQ(Pack(dir / "a.zip", u"x.ps", dir / "missing.PRN"), ZipWriter::kSourceMissing);
  // A folder counts as a missing source, although the path exists.
  EXPECT_EQ(Pack(dir / "a.zip", u"x.ps", dir / "folder.PRN"), ZipWriter::kSourceMissing);
  // Nothing is left of ".." once its parts are dropped, and an entry needs a name.
  EXPECT_EQ(Pack(dir / "a.zip", u"..", dir / "in.PRN"), ZipWriter::kBadEntryName);
  EXPECT_FALSE(ZipWriter::CreateArchive(Path(dir / "no" / "such" / "dir.zip")));

  // A file that someone still holds open for writing would be packed cut short.
  {
    const int writer = open((dir / "in.PRN").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    // Pack would close the archive after the first refusal; here the same handle must live on to
    // take the next source.
    ZipArchiveHandle handle = ZipWriter::CreateArchive(Path(dir / "b.zip"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"x.ps", Path(dir / "in.PRN")), ZipWriter::kSourceBusy);
    close(writer);
    // Nothing was written for the refused source, so the archive is still good.
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"x.ps", Path(dir / "in.PRN")), 0);
    // An archive takes a single entry, even under another name, and refusing the second one must
    // not spoil the first.
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"y.ps", Path(dir / "in.PRN")),
              ZipWriter::kAlreadyHasEntry);
    EXPECT_EQ(ZipWriter::CloseArchive(std::move(handle)), 0);
    ExpectPythonReads(dir / "b.zip", "x.ps", dir / "in.PRN");
  }

  // 4 GiB and more would need ZIP64: refused at once, before any data is read.
  {
    const int big = open((dir / "big.PRN").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(big, 0);
    // 0x100000000 is one more than the largest size a 32-bit field can hold, 4294967295.
    ASSERT_EQ(ftruncate(big, 0x100000000LL), 0);  // sparse
    // Must come before Pack: a descriptor still open for writing makes a source busy, as shown
    // above.
    close(big);
    EXPECT_EQ(Pack(dir / "c.zip", u"x.ps", dir / "big.PRN"), ZipWriter::kTooLarge);
  }
}

TEST(ZipWriterTest, ArchiveReplacesWhatWasThereAndIsPrivate) {
  TempDir dir;
  WriteFile(dir / "in.PRN", "new content");
  // The old file is far longer than the new archive, so writing over its start without cutting it
  // would leave old bytes at the end.
  WriteFile(dir / "out.zip", std::string(100000, 'o'));
  WriteFile(dir / "victim", "keep me");
  std::filesystem::create_symlink(dir / "victim", dir / "link.zip");

  ASSERT_EQ(Pack(dir / "out.zip", u"a.ps", dir / "in.PRN"), 0);
  ExpectPythonReads(dir / "out.zip", "a.ps", dir / "in.PRN");
  ASSERT_EQ(Pack(dir / "link.zip", u"a.ps", dir / "in.PRN"), 0);
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");  // the link was replaced, not followed
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.zip"));

  struct stat st {};
  ASSERT_EQ(stat((dir / "out.zip").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kvspl::test
