#include "kspooler/pjl_status_reader.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kvspl::test {
namespace {

using Verdict = PjlStatusReader::Verdict;

constexpr const char* kName = "KVSPL-00112233AABBCCDD";

// One job status message as a printer sends it, CR LF and all.
std::string Message(const std::string& event, const std::string& fields) {
  return "@PJL USTATUS JOB\r\n" + event + "\r\n" + fields + "\f";
}

std::string Ours() { return std::string("NAME=\"") + kName + "\"\r\n"; }

struct Case {
  const char* what;
  std::string bytes;
  Verdict verdict;
  std::optional<uint64_t> pages = std::nullopt;
  std::string result = "";
};

// What the printer may say, sound or not, and what the reader makes of it. Every case is read
// whole and again a byte at a time: where the pieces fall changes nothing.
TEST(PjlStatusReaderTest, TakesOnlyTheWordOnItsOwnJob) {
  const std::string started = Message("START", Ours());
  const std::string noise = std::string("\x00\xff\x1b%-12345X\r\n\f@PJ", 16) + "\n\x7f\x80junk\f";
  const Case cases[] = {
      {"printed, with pages", started + Message("END", Ours() + "PAGES=3\r\nRESULT=OK\r\n"),
       Verdict::kPrinted, 3},
      {"printed, LF only, lower case, blanks around =",
       std::string("@pjl ustatus job\nend\nname = \"") + kName + "\"\npages = 12\n\f",
       Verdict::kPrinted, 12},
      {"printed, no RESULT, name without quotes",
       Message("END", std::string("NAME=") + kName + "\r\nPAGES=0\r\n"), Verdict::kPrinted, 0},
      {"printed after noise and other messages",
       noise + "@PJL ECHO " + kName + "\r\n\f" + Message("", "CODE=10001\r\n") +
           "@PJL USTATUS DEVICE\r\nCODE=10023\r\n\f" + Message("END", Ours() + "PAGES=7\r\n"),
       Verdict::kPrinted, 7},
      {"cancelled at the panel", Message("END", Ours() + "PAGES=1\r\nRESULT=USER_CANCELED\r\n"),
       Verdict::kCancelled, std::nullopt, "USER_CANCELED"},
      {"cancelled, the CANCELED message", Message("CANCELED", Ours() + "RESULT=HOST_CANCELED\r\n"),
       Verdict::kCancelled, std::nullopt, "HOST_CANCELED"},
      {"cancelled without a result", Message("CANCELED", Ours()), Verdict::kCancelled, std::nullopt,
       "CANCELED"},
      {"a result that is no word", Message("END", Ours() + "RESULT=\x1b[2J<b>\r\n"),
       Verdict::kCancelled, std::nullopt, "unknown"},
      {"the first word holds", Message("END", Ours() + "PAGES=2\r\n") + Message("CANCELED", Ours()),
       Verdict::kPrinted, 2},
      {"pages not a number", Message("END", Ours() + "PAGES=three\r\n"), Verdict::kPrinted},
      {"pages negative", Message("END", Ours() + "PAGES=-4\r\n"), Verdict::kPrinted},
      {"pages absurd", Message("END", Ours() + "PAGES=1000001\r\n"), Verdict::kPrinted},
      {"pages absurdly long", Message("END", Ours() + "PAGES=" + std::string(300, '9') + "\r\n"),
       Verdict::kWaiting},
      {"pages at the bound", Message("END", Ours() + "PAGES=1000000\r\n"), Verdict::kPrinted,
       1000000},
      {"another job's END", Message("END", "NAME=\"KVSPL-FFFF\"\r\nPAGES=3\r\n"),
       Verdict::kWaiting},
      {"our name inside another", Message("END", std::string("NAME=\"x") + kName + "\"\r\n"),
       Verdict::kWaiting},
      {"two names", Message("END", "NAME=\"other\"\r\n" + Ours()), Verdict::kWaiting},
      {"no name", Message("END", "PAGES=3\r\n"), Verdict::kWaiting},
      {"START only", started, Verdict::kWaiting},
      {"not ended by a form feed", started + "@PJL USTATUS JOB\r\nEND\r\n" + Ours(),
       Verdict::kWaiting},
      {"cut off by the next message",
       "@PJL USTATUS JOB\r\nEND\r\n" + Ours() + Message("START", Ours()), Verdict::kWaiting},
      {"a line without end inside",
       "@PJL USTATUS JOB\r\nEND\r\n" + Ours() + std::string(5000, 'A') + "\r\n\f",
       Verdict::kWaiting},
      {"too many lines",
       "@PJL USTATUS JOB\r\nEND\r\n" + Ours() +
           [] {
             std::string filler;
             for (int i = 0; i < 40; ++i) filler += "X=1\r\n";
             return filler;
           }() +
           "\f",
       Verdict::kWaiting},
      {"a sound message after a spoilt one",
       std::string(100000, 'z') + "\f" + Message("END", Ours() + "PAGES=5\r\n"), Verdict::kPrinted,
       5},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (bytewise ? ", a byte at a time" : ", whole"));
      PjlStatusReader reader(kName);
      if (bytewise) {
        for (const char byte : c.bytes) reader.Feed(std::string_view(&byte, 1));
      } else {
        reader.Feed(c.bytes);
      }
      EXPECT_EQ(reader.verdict(), c.verdict);
      EXPECT_EQ(reader.pages(), c.pages);
      EXPECT_EQ(reader.result(), c.result);
    }
  }
}

TEST(PjlStatusReaderTest, AFloodEndsTheReadingAtItsBound) {
  PjlStatusReader reader(kName);
  const std::string chatter = Message("START", "NAME=\"KVSPL-OTHER\"\r\n");
  uint64_t fed = 0;
  while (fed <= PjlStatusReader::kMostBytes) {
    EXPECT_EQ(reader.verdict(), Verdict::kWaiting);
    reader.Feed(chatter);
    fed += chatter.size();
  }
  EXPECT_EQ(reader.verdict(), Verdict::kFlooded);
  // The word on the job after the flood is no longer looked at.
  reader.Feed(Message("END", Ours()));
  EXPECT_EQ(reader.verdict(), Verdict::kFlooded);
}

}  // namespace
}  // namespace kvspl::test
