#include "kspooler/spool_directory.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

std::vector<std::string> Utf8(const std::vector<CKString>& names) {
  std::vector<std::string> out;
  for (const CKString& name : names) out.push_back(name.ToUtf8());
  return out;
}

// Every reader of the directory takes a name the same way: the suffix in any letter case, the
// print file with the last four units made ".PRN" whatever the ticket's case, and nothing for
// names that merely contain a suffix.
TEST(SpoolDirectoryTest, NamesTellTicketsAndPrintFilesApart) {
  const struct {
    std::u16string name;
    bool ticket;
    bool spoolFile;
  } cases[] = {
      {u"JOB1.TKT", true, true},  {u"job1.tKt", true, true},          {u"JOB1.PRN", false, true},
      {u"job1.prn", false, true}, {u"JOB1.TKT.tmp", false, false},    {u"TKT", false, false},
      {u".TKT", true, true},      {u"kvsplTU.journal", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CKString(std::u16string_view(c.name)).ToUtf8());
    EXPECT_EQ(IsTicketName(c.name), c.ticket);
    EXPECT_EQ(IsSpoolFileName(c.name), c.spoolFile);
  }
  EXPECT_EQ(TicketNameFor(u"Job7").str(), u"Job7.TKT");
  EXPECT_EQ(std::u16string(PrintFileOf(SpoolPath(u"/s/Job7.tkt")).view()), u"/s/Job7.PRN");
}

// The watcher cuts what it joins, as it always has; a name read from the directory gets its whole
// path or none, never the path of the shorter name its cut would give.
TEST(SpoolDirectoryTest, PathOfANameIsWholeOrNone) {
  const std::u16string directory = u"/" + std::u16string(SpoolPath::kMaxUnits - 10, u'd') + u"/";
  const SpoolDirectory spool{CKString(std::u16string_view(directory))};
  const std::u16string fits = u"ABCD.TKT";          // exactly the bound
  const std::u16string too_long = u"ABCD.TKT.bak";  // cut, it would read as ABCD.TKT

  ASSERT_TRUE(spool.PathOf(fits));
  EXPECT_EQ(std::u16string(spool.PathOf(fits)->view()), directory + fits);
  EXPECT_EQ(spool.PathOf(too_long), std::nullopt);
  EXPECT_EQ(std::u16string(spool.Join(too_long).view()), directory + fits);
  EXPECT_EQ(spool.AgentFilePath(u"kvsplTU.journal").str(), directory + u"kvsplTU.journal");
}

TEST(SpoolDirectoryTest, ListsSortedAndDeletesAJobsTwoFilesOnly) {
  TempDir dir;
  for (const char* name : {"b.TKT", "a.tkt", "a.PRN", "c.PRN", "notes.txt"}) {
    WriteFile(dir / name, "");
  }
  std::filesystem::create_directory(dir / "d.TKT");  // a directory is no ticket
  const SpoolDirectory spool(Path(dir.slashed()));

  EXPECT_EQ(Utf8(spool.ListNames()),
            (std::vector<std::string>{"a.PRN", "a.tkt", "b.TKT", "c.PRN", "notes.txt"}));
  EXPECT_EQ(Utf8(spool.ListTicketNames()), (std::vector<std::string>{"a.tkt", "b.TKT"}));

  spool.DeleteJobFiles(u"a.tkt");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"b.TKT", "c.PRN", "d.TKT", "notes.txt"}));
}

}  // namespace
}  // namespace kvspl::test
