/*
 * Drives ZipWriter through create, add and close, then checks the archives it leaves on disk. Pack
 * makes the single-entry archives, which are read back by Python's zipfile, by unzip, by the
 * command-line unpackers of the parameterised tests, or byte by byte at fixed header offsets.
 * Entry names get their own checks: StoredEntryName is compared with a table of results, and
 * PosixUnpackFault and WindowsUnpackFault judge those results after a test of their own. Files
 * live in a TempDir made by the test that uses them, so the tests share no state. The remaining
 * tests cover refused sources and what happens to a file or link already at the archive's path.
 */
#include "kvzip/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "support/program.h"
#include "support/temp_dir.h"
#include "support/unpacked_path.h"

namespace kvspl::test {
namespace {

// Reads four bytes as a little-endian number, starting from the highest: 50 4b 03 04 becomes
// 0x04034b50. The indexing is unchecked, so the caller must know that at + 3 lies inside the
// string.
uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // The cast to unsigned char matters where char is signed: a byte such as 0xe2 would otherwise be
  // sign-extended and set the upper bits of the result.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
// The two-byte counterpart, also little-endian and unchecked: 00 08 becomes 0x0800.
uint16_t U16At(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Print-like data: PostScript-ish lines with varying numbers, and now and then a run of random
// bytes as embedded images have.
std::string PrintLikeData(size_t size, unsigned seed) {
  // A fixed seed repeats the same random sequence, but the order of the random() calls within one
  // expression is up to the compiler. Tests must therefore compare with the returned string and
  // not with bytes written down beforehand.
  std::mt19937 random(seed);
  std::string data;
  while (data.size() < size) {
    data += std::to_string(random() % 600) + " " + std::to_string(random() % 800) +
            " moveto (Line of text " + std::to_string(random() % 100000) + ") show\n";
    // About one line in fifty is followed by 300 raw bytes, so the data mixes stretches that
    // compress well with stretches that hardly do.
    if (random() % 50 == 0) {
      for (int i = 0; i < 300; ++i) data += static_cast<char>(random());
    }
  }
  // The loop stops only after reaching or passing the size, so the last line or run is cut to make
  // the length exact.
  data.resize(size);
  return data;
}

// Packs `source` as `entry_name` into `archive`; the AddFile result.
int Pack(const std::filesystem::path& archive, const CKString& entry_name,
         const std::filesystem::path& source) {
  // Returns -1 when the archive cannot be created; otherwise the caller sees AddFile's code, even
  // though the archive is closed in both cases.
  ZipArchiveHandle handle = ZipWriter::CreateArchive(Path(archive));
  if (!handle) return -1;
  const int result = ZipWriter::AddFile(*handle, entry_name, Path(source));
  // Closing takes over the handle, so it comes after the last use of *handle. It also runs after a
  // refused AddFile, but its result is then left unchecked, because the caller is interested in
  // the refusal.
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
  // The flags are compared for equality, so an additional bit, such as bit 3 for a data
  // descriptor, fails as well as a missing UTF-8 bit. Method 8 is demanded for empty input too. A
  // failed assert ends Python with a non-zero exit code and its message on stderr, which the
  // expectation below prints.
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "assert names == [sys.argv[2]], names\n"
      "info = z.getinfo(sys.argv[2])\n"
      "assert info.flag_bits == 0x800 and info.compress_type == 8, info\n"
      "assert z.read(sys.argv[2]) == open(sys.argv[3], 'rb').read(), 'content'\n"
      "assert z.testzip() is None\n";
  // With -c, sys.argv[0] is "-c" itself, so the archive, the name and the original arrive as
  // argv[1] to argv[3].
  const ProgramResult python = RunProgram(
      {"/usr/bin/env", "python3", "-c", script, archive.string(), name, original.string()});
  EXPECT_EQ(python.exit_code, 0) << python.err;
}

void ExpectUnzipTests(const std::filesystem::path& archive) {
  // The -t option decompresses and checks the CRC without writing files. Unlike the UnpackerTest
  // cases, nothing is skipped here: a missing unzip makes env exit with an error and the test
  // fail.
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
  // Both paths are the same in each round, so from the second case on the archive also has to
  // replace the previous one completely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto source = dir / "JOB1.PRN";
    const auto archive = dir / "JOB1.PRN.zip";
    WriteFile(source, c.content);
    ASSERT_EQ(Pack(archive, u"report.ps", source), 0);
    ExpectPythonReads(archive, "report.ps", source);
    ExpectUnzipTests(archive);
  }
}

// Walks the archive by offsets: a 30-byte local header, the name, the deflate data, a 46-byte
// directory header, the name again and a 22-byte end record. The name here takes 20 bytes in
// UTF-8, so the directory starts at 50 + compressed and the file is 138 + compressed bytes long.
TEST(ZipWriterTest, LocalHeaderCarriesCrcSizesAndUtf8Flag) {
  TempDir dir;
  const std::string content = PrintLikeData(200000, 3);
  WriteFile(dir / "in.PRN", content);
  ASSERT_EQ(Pack(dir / "out.zip", u"Bericht \u00fcber \u20ac.ps", dir / "in.PRN"), 0);
  const std::string zip = ReadFile(dir / "out.zip");
  // The literal is split because a hex escape takes in as many hex digits as follow, and the "b"
  // of "ber" is one: "\xbcber" would be read as a single, overlong escape.
  const std::string name =
      "Bericht \xc3\xbc"
      "ber \xe2\x82\xac.ps";
  const uint32_t crc =
      crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));

  // An ASSERT, because the header reads below index the string without a bounds check.
  ASSERT_GT(zip.size(), 30u + name.size());
  EXPECT_EQ(U32At(zip, 0), 0x04034b50u);
  EXPECT_EQ(U16At(zip, 6), 0x0800);  // UTF-8 name; bit 3 (data descriptor) clear
  EXPECT_EQ(U16At(zip, 8), 8);       // deflate
  EXPECT_EQ(U32At(zip, 14), crc);
  // This value comes from the archive itself and the directory offset is built on it, so it proves
  // nothing until the size check further down agrees with it.
  const uint32_t compressed = U32At(zip, 18);
  EXPECT_EQ(U32At(zip, 22), content.size());
  EXPECT_EQ(U16At(zip, 26), name.size());
  EXPECT_EQ(U16At(zip, 28), 0);
  EXPECT_EQ(zip.substr(30, name.size()), name);
  EXPECT_LT(compressed, content.size());

  // The deflate data ends where the central directory begins: no descriptor in between.
  const size_t directory = 30 + name.size() + compressed;
  // The exact total leaves no room for extra fields or comments after the data. It has to stop the
  // test on a mismatch, since the following reads would otherwise use a wrong offset.
  ASSERT_EQ(zip.size(), directory + 46 + name.size() + 22);
  EXPECT_EQ(U32At(zip, directory), 0x02014b50u);
  EXPECT_EQ(U16At(zip, directory + 4), (11 << 8) | 20);  // made by NTFS, 2.0: a UTF-8 name for all
  EXPECT_EQ(U16At(zip, directory + 8), 0x0800);
  EXPECT_EQ(U32At(zip, directory + 16), crc);
  EXPECT_EQ(U32At(zip, directory + 20), compressed);
  EXPECT_EQ(U32At(zip, directory + 24), content.size());
  const size_t end = directory + 46 + name.size();
  EXPECT_EQ(U32At(zip, end), 0x06054b50u);
  EXPECT_EQ(U16At(zip, end + 10), 1);
  EXPECT_EQ(U32At(zip, end + 16), directory);

  // The data is a raw deflate stream of the content.
  z_stream stream{};
  // Negative window bits tell zlib to expect raw deflate data without its own header and checksum,
  // which is the form a ZIP entry holds.
  ASSERT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
  // The spare byte exposes a stream that is too long: inflate would fill it, total_out would
  // exceed content.size() and the final comparison would fail.
  std::string inflated(content.size() + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data()) + 30 + name.size());
  stream.avail_in = compressed;
  stream.next_out = reinterpret_cast<Bytef*>(inflated.data());
  stream.avail_out = static_cast<uInt>(inflated.size());
  // One call is enough because the whole input and enough room for the output are supplied;
  // Z_STREAM_END also shows that the stream ends within the compressed bytes stated in the header.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflated.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(inflated, content);
}

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// The judge of the stored names must itself tell a name that escapes from one that does not.
TEST(ZipWriterTest, UnpackedPathJudgeTellsEscapesApart) {
  // The flags cover more than leaving the folder. They are also false for names that give no file,
  // such as "" and "a/", and the Windows one for devices and streams. Backslashes and drive
  // letters are ordinary characters on POSIX, hence the many rows with true and false. COM10
  // passes because only a single digit makes a device name.
  struct Case {
    const char* name;
    bool posix_inside;
    bool windows_inside;
  } cases[] = {
      {"a/b.ps", true, true},
      {"..ps", true, true},
      {"a/..b/c", true, true},
      {"a/./b", true, true},
      {"a. /b", true, true},
      {"CONSOLE.ps", true, true},
      {"COM10", true, true},
      {"../x", false, false},
      {"a/../../x", false, false},
      {"/x", false, false},
      {"\\x", true, false},
      {"\\\\server\\share\\x", true, false},
      {"C:../Windows/evil.ps", true, false},
      {"c:x", true, false},
      {"a/b:stream", true, false},
      {".. /.. /x.ps", true, false},
      {"a/... /../x", true, false},
      {"a\\..\\..\\x", true, false},
      {"CON", true, false},
      {"a/nul.txt", true, false},
      {"Lpt\xC2\xB9.ps", true, false},
      {"CON .ps", true, false},
      {"a/", false, false},
      {"a/..", false, false},
      {".", false, false},
      {"a/b/. ", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PosixUnpackFault(c.name).empty(), c.posix_inside) << PosixUnpackFault(c.name);
    EXPECT_EQ(WindowsUnpackFault(c.name).empty(), c.windows_inside) << WindowsUnpackFault(c.name);
  }
}

// Parent steps are dropped, not resolved: "a\b/c\..\d.ps" is stored as a/b/c/d.ps, not a/b/d.ps. A
// drive prefix goes before what follows it is looked at, so "C:..\..\Windows\evil.ps" loses the
// drive and then both parent steps.
TEST(ZipWriterTest, EntryNamesStayInsideTheFolderOnWindowsAndPosix) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // 4 bytes
  struct Case {
    std::string given;
    // In the last rows the cut to 259 bytes makes a new problem. After 256 letters, "/x. .ps" is
    // cut to "/x." and then loses its dot. After 255 letters, "/CONX.ps" is cut to "/CON", a
    // device, and shortened to "/CO"; "/CON" first becomes "/_CON", 260 bytes, and is cut to
    // "/_CO".
    std::string stored;
  } cases[] = {
      {"report.ps", "report.ps"},
      {"dir\\sub\\report.ps", "dir/sub/report.ps"},
      {"a\\b/c\\..\\d.ps", "a/b/c/d.ps"},
      {"/abs.ps", "abs.ps"},
      {"../x.ps", "x.ps"},
      {"..\\..\\x.ps", "x.ps"},
      {"a/../../b.ps", "a/b.ps"},
      {"./a//b/.", "a/b"},
      {"..ps", "..ps"},
      {".profile.ps", ".profile.ps"},
      // Drives, drive-relative names, UNC and device paths.
      {"C:\\Users\\me\\doc.ps", "Users/me/doc.ps"},
      {"C:\\x.ps", "x.ps"},
      {"c:x", "x"},
      {"C:..\\..\\Windows\\evil.ps", "Windows/evil.ps"},
      {"/C:/x.ps", "x.ps"},
      {"..\\d:\\x.ps", "x.ps"},
      {"\\\\server\\share\\x.ps", "server/share/x.ps"},
      {"//?/C:/x", "x"},
      {"\\\\?\\UNC\\server\\share\\x.ps", "UNC/server/share/x.ps"},
      {"\\\\.\\C:\\x.ps", "x.ps"},
      // A colon anywhere else: a stream, or an odd folder name; kept readable.
      {"a/C:/x.ps", "a/C_/x.ps"},
      {"Meeting 10:30.ps", "Meeting 10_30.ps"},
      {"a/b:stream", "a/b_stream"},
      // Windows drops trailing dots and spaces.
      {".. \\.. \\x.ps", "x.ps"},
      {"... /a/. . /b.ps", "a/b.ps"},
      {"dir. \\x.ps", "dir/x.ps"},
      {"report.ps. . ", "report.ps"},
      {" lead.ps", " lead.ps"},
      // Device names are kept under another name.
      {"CON", "_CON"},
      {"con.ps", "_con.ps"},
      {"a/Nul.txt.ps", "a/_Nul.txt.ps"},
      {"LPT1.ps", "_LPT1.ps"},
      {"COM9", "_COM9"},
      {"com\xC2\xB9.ps", "_com\xC2\xB9.ps"},
      {"CON .ps", "_CON .ps"},
      {"CON./x.ps", "_CON/x.ps"},
      {"aux\\x.ps", "_aux/x.ps"},
      {"CONSOLE.ps", "CONSOLE.ps"},
      {"COM10.ps", "COM10.ps"},
      // Nothing left.
      {"..", ""},
      {"/", ""},
      {". . \\...", ""},
      {"C:", ""},
      // Cut to 259 bytes, never inside a character.
      {Repeat("a", 300), Repeat("a", 259)},
      {Repeat(e_acute, 130), Repeat(e_acute, 129)},  // 260 bytes -> 258
      {std::string("x").append(Repeat(e_acute, 130)),
       std::string("x").append(Repeat(e_acute, 129))},  // 261 -> 259
      {Repeat(euro, 100), Repeat(euro, 86)},            // 300 -> 258
      {std::string("ab").append(Repeat(clef, 70)),
       std::string("ab").append(Repeat(clef, 64))},  // 282 -> 258
      // The cut must not leave a folder name, a "..", a trailing dot or a device behind.
      {Repeat("a", 258) + "/b.ps", Repeat("a", 258)},
      {Repeat("a", 256) + "/..b.ps", Repeat("a", 256)},
      {Repeat("a", 256) + "/x. .ps", Repeat("a", 256) + "/x"},
      {Repeat("a", 255) + "/CONX.ps", Repeat("a", 255) + "/CO"},
      {Repeat("a", 255) + "/CON", Repeat("a", 255) + "/_CO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string stored = ZipWriter::StoredEntryName(CKString::FromUtf8(c.given));
    EXPECT_EQ(stored, c.stored);
    EXPECT_LE(stored.size(), 259u);
    // An empty result means that no usable name is left. The judges reject the empty name, so it
    // is not put to them; AddFile answers such a name with kBadEntryName, as
    // SourcesThatCannotBePacked checks.
    if (!stored.empty()) {
      EXPECT_EQ(PosixUnpackFault(stored), "");
      EXPECT_EQ(WindowsUnpackFault(stored), "");
    }
  }
}

// The program's path when it is installed; empty otherwise.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The comparison includes the end so that an empty last element is still tried. For
  // "/usr/bin:/bin", 13 characters, the pieces are 0 to 8 and 9 to 13; then start becomes 14 and
  // the loop ends. An empty element yields the bare name, looked up in the current directory.
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// The unpackers an archive must suit, each with its command to unpack ARCHIVE into FOLDER.
struct Unpacker {
  const char* program;
  // Returns the arguments only; Unpack puts the program's full path in front. A plain function
  // pointer suffices because the lambdas below capture nothing.
  std::vector<std::string> (*command)(const std::string& archive, const std::string& folder);
};

class UnpackerTest : public testing::TestWithParam<Unpacker> {
 protected:
  // Skipping in SetUp keeps the test body from running, so the bodies can rely on program_ being a
  // path that was found.
  void SetUp() override {
    program_ = FindProgram(GetParam().program);
    if (program_.empty()) {
      GTEST_SKIP() << GetParam().program << " is not installed (scripts/install-deps installs it)";
    }
  }

  // Unpacks `archive` into `folder`, in a UTF-8 locale.
  ProgramResult Unpack(const std::filesystem::path& archive, const std::filesystem::path& folder) {
    // env sets the locale for the unpacker alone. Without a UTF-8 locale an unpacker may be unable
    // to write the non-ASCII names as they are stored.
    std::vector<std::string> argv = {"/usr/bin/env", "LC_ALL=C.UTF-8", program_};
    for (std::string& word : GetParam().command(archive.string(), folder.string())) {
      argv.push_back(std::move(word));
    }
    return RunProgram(argv);
  }

  std::string program_;
};

TEST_P(UnpackerTest, KeepsTheNonAsciiNameAndTheBytes) {
  TempDir dir;
  const std::string content = PrintLikeData(40000, 5);
  WriteFile(dir / "in.PRN", content);
  // Split for the same reason as above: the "e" after \x9f is a hex digit and would be drawn into
  // the escape.
  const std::string document =
      "Gr\xc3\xb6\xc3\x9f"
      "e r\xc3\xa9sum\xc3\xa9 \xe5\xa0\xb1\xe5\x91\x8a";
  // The cloud transport makes "Größe résumé 報告.ps" of "Größe résumé 報告.pdf".
  ASSERT_EQ(Pack(dir / "out.zip", CKString::FromUtf8(document + ".ps"), dir / "in.PRN"), 0);
  // The target folder is made first because bsdtar's -C changes into it and fails if it does not
  // exist.
  std::filesystem::create_directory(dir / "x");
  const ProgramResult unpacked = Unpack(dir / "out.zip", dir / "x");
  EXPECT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
  // Comparing the whole listing catches a second or misnamed file as well as a missing one.
  EXPECT_EQ(ListDir(dir / "x"), std::vector<std::string>{document + ".ps"});
  EXPECT_EQ(ReadFile(dir / "x" / (document + ".ps")), content);
}

TEST_P(UnpackerTest, PutsHostileNamesInsideTheFolder) {
  TempDir dir;
  WriteFile(dir / "in.PRN", "%!PS\n");
  for (const char* name : {"..\\..\\evil.ps", "/tmp/evil.ps", "a/../../evil.ps",
                           "C:..\\..\\evil.ps", ".. \\.. \\evil.ps", "\\\\?\\C:\\evil.ps"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Pack(dir / "out.zip", CKString::FromUtf8(name), dir / "in.PRN"), 0);
    // Starts from an empty tree, so that a file unpacked for the previous name cannot satisfy the
    // checks for this one.
    std::filesystem::remove_all(dir / "x");
    // Unpacking two levels down makes a stray file visible: one step up would land beside y in x,
    // two steps up beside in.PRN. Both listings are checked below.
    std::filesystem::create_directories(dir / "x" / "y");
    const ProgramResult unpacked = Unpack(dir / "out.zip", dir / "x" / "y");
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.out << unpacked.err;
    EXPECT_EQ(ListDir(dir / "x"), std::vector<std::string>{"y"});
    const std::string stored = ZipWriter::StoredEntryName(CKString::FromUtf8(name));
    // Also covers targets that the listings cannot show. "/tmp/evil.ps" has to appear as
    // tmp/evil.ps below y; had it gone to the real /tmp, this file would be missing.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "x" / "y" / stored)) << stored;
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"in.PRN", "out.zip", "x"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ZipWriter, UnpackerTest,
    testing::Values(Unpacker{"unzip",
                             [](const std::string& archive, const std::string& folder) {
                               // The -o option overwrites without asking, so unzip does not stop
                               // at a prompt.
                               return std::vector<std::string>{"-o", archive, "-d", folder};
                             }},
                    Unpacker{"bsdtar",
                             [](const std::string& archive, const std::string& folder) {
                               return std::vector<std::string>{"-x", "-f", archive, "-C", folder};
                             }},
                    Unpacker{"7z",
                             [](const std::string& archive, const std::string& folder) {
                               // 7z wants the folder joined to -o without a space, and -y answers
                               // its questions with yes.
                               return std::vector<std::string>{"x", "-y", "-o" + folder, archive};
                             }}),
    [](const testing::TestParamInfo<Unpacker>& info) {
      // The result becomes the last part of the test's name, with 7z listed as p7zip. Wrapping the
      // literal in std::string compares characters; two const char pointers would compare
      // addresses.
      return std::string(info.param.program == std::string("7z") ? "p7zip" : info.param.program);
    });

TEST(ZipWriterTest, MultiByteNameSurvivesTheRoundTrip) {
  TempDir dir;
  WriteFile(dir / "in.PRN", PrintLikeData(5000, 4));
  // With ".ps" the name is 303 bytes. The limit of 259 falls inside a three-byte character, so 86
  // * 3 = 258 bytes remain and the extension is lost, which is why the expected name is just the
  // first 258 bytes.
  const std::string name = Repeat("\xe2\x82\xac", 100);  // cut to 86 euro signs
  ASSERT_EQ(Pack(dir / "out.zip", CKString::FromUtf8(name + ".ps"), dir / "in.PRN"), 0);
  ExpectPythonReads(dir / "out.zip", name.substr(0, 258), dir / "in.PRN");
  ExpectUnzipTests(dir / "out.zip");
}

TEST(ZipWriterTest, SourcesThatCannotBePacked) {
  TempDir dir;
  WriteFile(dir / "in.PRN", "data");
  std::filesystem::create_directory(dir / "folder.PRN");

  // The archive itself can be created in these three calls; the codes come from AddFile. A folder
  // counts as a missing source, just like a path that does not exist.
  EXPECT_EQ(Pack(dir / "a.zip", u"x.ps", dir / "missing.PRN"), ZipWriter::kSourceMissing);
  EXPECT_EQ(Pack(dir / "a.zip", u"x.ps", dir / "folder.PRN"), ZipWriter::kSourceMissing);
  EXPECT_EQ(Pack(dir / "a.zip", u"..", dir / "in.PRN"), ZipWriter::kBadEntryName);
  // Creating an archive does not create its parent folders; the handle comes back empty instead.
  EXPECT_FALSE(ZipWriter::CreateArchive(Path(dir / "no" / "such" / "dir.zip")));

  // A file that someone still holds open for writing would be packed cut short.
  {
    // Opened without O_TRUNC, so "data" is still there to be packed once the writer is closed.
    const int writer = open((dir / "in.PRN").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    ZipArchiveHandle handle = ZipWriter::CreateArchive(Path(dir / "b.zip"));
    ASSERT_TRUE(handle);
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"x.ps", Path(dir / "in.PRN")), ZipWriter::kSourceBusy);
    // Must come before the second AddFile: the open descriptor is what caused kSourceBusy, and the
    // same handle is expected to accept the source afterwards.
    close(writer);
    // Nothing was written for the refused source, so the archive is still good.
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"x.ps", Path(dir / "in.PRN")), 0);
    // An archive takes one entry. The refusal must not damage the first, so closing still has to
    // succeed and Python has to find x.ps alone.
    EXPECT_EQ(ZipWriter::AddFile(*handle, u"y.ps", Path(dir / "in.PRN")),
              ZipWriter::kAlreadyHasEntry);
    EXPECT_EQ(ZipWriter::CloseArchive(std::move(handle)), 0);
    ExpectPythonReads(dir / "b.zip", "x.ps", dir / "in.PRN");
  }

  // 4 GiB and more would need ZIP64: refused at once, before any data is read.
  {
    const int big = open((dir / "big.PRN").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(big, 0);
    // 0x100000000 is 4294967296, one more than a 32-bit size field can hold. Extending the file by
    // ftruncate sets that length without writing 4 GiB of data.
    ASSERT_EQ(ftruncate(big, 0x100000000LL), 0);  // sparse
    close(big);
    EXPECT_EQ(Pack(dir / "c.zip", u"x.ps", dir / "big.PRN"), ZipWriter::kTooLarge);
  }
}

TEST(ZipWriterTest, ArchiveReplacesWhatWasThereAndIsPrivate) {
  TempDir dir;
  WriteFile(dir / "in.PRN", "new content");
  // Far longer than the new archive, so old bytes left behind would trail it. Readers look for the
  // end record only within the last 64 KiB or so, and a tail of nearly 100000 bytes would hide it
  // from Python.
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
  // The mask removes the file type bits. The mode must be 0600 even though a file made by
  // WriteFile stood at this path before, so permissions taken over from that file would show here
  // if they differed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kvspl::test
