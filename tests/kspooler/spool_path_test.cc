#include "kspooler/spool_path.h"

#include <string>

#include <gtest/gtest.h>

// A path is cut once, where it is made, and every later step keeps within the same bound: the
// print file of a ticket whose path was cut is made from the cut text, never from a longer one.
TEST(SpoolPathTest, PathsAreCutWhereTheyAreMadeAndStayWithinTheBound) {
  const std::u16string max(SpoolPath::kMaxUnits, u'd');
  struct Case {
    const char* what;
    SpoolPath path;
    std::u16string expected;
  };
  const Case cases[] = {
      {"join within the bound", SpoolPath::Join(u"/spool/", u"JOB1.TKT"), u"/spool/JOB1.TKT"},
      {"join cut at the bound", SpoolPath::Join(max.substr(3), u"JOB1.TKT"),
       max.substr(3) + u"JOB"},
      {"directory alone past the bound", SpoolPath::Join(max + u"ee", u"JOB1.TKT"), max},
      {"text ends at a NUL", SpoolPath(std::u16string_view(u"/s/A.TKT\0B", 10)), u"/s/A.TKT"},
      {"print file beside a ticket", SpoolPath(u"/s/Job7.tkt").WithSuffix(4, u".PRN"),
       u"/s/Job7.PRN"},
      {"print file of a cut ticket path", SpoolPath(max).WithSuffix(4, u".PRN"),
       max.substr(0, max.size() - 4) + u".PRN"},
      {"print file of a path shorter than the suffix", SpoolPath(u"AB").WithSuffix(4, u".PRN"),
       u".PRN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::u16string(c.path.view()), c.expected) << c.what;
    EXPECT_EQ(c.path.length(), c.path.text().str().size()) << c.what;
    EXPECT_EQ(c.path.c_str()[c.path.length()], u'\0') << c.what;
  }
  EXPECT_TRUE(SpoolPath::Holds(max));
  EXPECT_FALSE(SpoolPath::Holds(max + u"d"));
  EXPECT_FALSE(SpoolPath::Holds(std::u16string_view(u"a\0b", 3)));
}
