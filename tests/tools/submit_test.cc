// kvspl submit and kvspl ticket, run as programs: what they write, in which order, how fast, and
// what they refuse.

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ProgramResult Kvspl(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), KvsplPath());
  return RunProgram(args, input);
}

// Builds repeatable letters in which a misplaced block shows. Steps of 7 visit all 26 letters, and
// i / 251 shifts the sequence by one after each 251 bytes: index 0 gives A, 1 gives H, and 251
// gives Q where P would stand without the shift. The whole pattern repeats after 3263 bytes, which
// does not divide common buffer sizes such as 4096 or 65536.
std::string PrintData(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return data;
}

// File-name events of a directory, recorded from creation until read.
class DirectoryEvents {
 public:
  explicit DirectoryEvents(const std::filesystem::path& dir) {
    // Non-blocking, so that Take ends on an empty queue instead of waiting for more events.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Nothing from before this call is recorded, so the object must exist before the program
    // starts. IN_CLOSE_WRITE leaves out files that were merely opened for reading.
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE);
  }
  ~DirectoryEvents() { close(fd_); }

  // Everything queued so far, as "create NAME" and "close NAME".
  std::vector<std::string> Take() {
    std::vector<std::string> events;
    // The records are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    // Reading removes the events from the queue, and an empty queue makes read return -1 and ends
    // the loop. A second Take would thus report only what came later.
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // The watch asks for two kinds of event, so whatever is not a creation is taken as a
        // close.
        events.push_back(std::string(event->mask & IN_CREATE ? "create " : "close ") + event->name);
        // Records differ in size: len counts the name with its padding, and adding it to the fixed
        // part leads to the next record.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

 private:
  int fd_ = -1;
};

// Checks one job from three sides for each version: the print file against its input, the ticket
// against the library's encoder, and the text that the ticket subcommand prints.
TEST(SubmitTest, RoundTripBothVersions) {
  TempDir dir;
  const std::string data = PrintData(100000);
  WriteFile(dir / "data.bin", data);
  const std::string token = "SECRET-TOKEN-0123456789";
  WriteFile(dir / "token.bin", token);

  for (const std::string version : {"0.1", "2.0"}) {
    SCOPED_TRACE(version);
    // The name itself contains a dot, so the suffix has to be appended: job0.1 gives job0.1.TKT,
    // where replacing an extension would give job0.TKT.
    const std::string name = "job" + version;
    std::vector<std::string> args = {"submit",
                                     dir.path().string(),
                                     (dir / "data.bin").string(),
                                     "--name",
                                     name,
                                     "--ticket-version",
                                     version,
                                     "--port-type",
                                     "usb",
                                     "--printer",
                                     "Büro-Drucker €",
                                     "--destination",
                                     "USB001",
                                     "--document",
                                     "Quarterly report.docx",
                                     "--job-id",
                                     "4711",
                                     "--send-end-of-job-byte",
                                     "1",
                                     "--reserved1",
                                     "305419896",
                                     "--reserved2",
                                     "4294967295"};
    // The trailer is given for 2.0 alone; a row in the refusal test below shows submit turning
    // down a trailer in a 0.1 ticket.
    if (version == "2.0") {
      args.push_back("--trailer-file");
      args.push_back((dir / "token.bin").string());
    }
    const ProgramResult submit = Kvspl(args);
    ASSERT_EQ(submit.exit_code, 0) << submit.err;
    const std::string ticket_path = (dir / (name + ".TKT")).string();
    EXPECT_EQ(submit.out, ticket_path + "\n");
    EXPECT_EQ(ReadFile(dir / (name + ".PRN")), data);

    // Byte for byte what the encoder makes of the same fields.
    JobTicketFields f;
    SetTicketVersion(f, version);
    f.PortType = kPortTypeUsb;
    f.PrinterName = u"Büro-Drucker €";
    f.Destination = u"USB001";
    f.DocumentName = u"Quarterly report.docx";
    f.JobId = 4711;
    f.SendEndOfJobByte = 1;
    // In hexadecimal this is 0x12345678, four different bytes, so a wrong byte order would show.
    // The next value is the largest that 32 bits hold and would show a signed conversion.
    f.Reserved1 = 305419896;
    f.Reserved2 = 4294967295;
    if (version == "2.0") f.TrailerData = token;
    EXPECT_EQ(ReadFile(ticket_path), EncodeJobTicket(f));

    const ProgramResult shown = Kvspl({"ticket", ticket_path});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    const std::string expected_version = version == "2.0" ? "Version: 2.0\n" : "Version: 0.1\n";
    // The token text is 23 bytes long. Its length may be printed, its content may not, as the last
    // check of the loop confirms.
    const std::string expected_trailer =
        version == "2.0" ? "TrailerLength: 23\n" : "TrailerLength: 0\n";
    EXPECT_EQ(shown.out, "File: " + ticket_path +
                             "\n"
                             "Result: 0 (read)\n"
                             "RecordKind: 1\n"
                             "Reserved1: 305419896\n"
                             "SendEndOfJobByte: 1\n" +
                             expected_version +
                             "Reserved2: 4294967295\n"
                             "PortType: 4 (USB)\n"
                             "PrinterName: \"Büro-Drucker €\"\n"
                             "Destination: \"USB001\"\n"
                             "DocumentName: \"Quarterly report.docx\"\n"
                             "JobId: 4711\n" +
                             expected_trailer);
    EXPECT_THAT(shown.out, Not(HasSubstr("SECRET")));
  }
}

TEST(SubmitTest, PrintDataFromStandardInput) {
  TempDir dir;
  const std::string data = PrintData(300000);
  // Leaving out the print file and naming it "-" must both read standard input.
  for (const std::vector<std::string>& source :
       {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
    // No port type is given, which submit refuses without --force.
    std::vector<std::string> args = {"submit", dir.path().string(), "--force"};
    args.insert(args.end(), source.begin(), source.end());
    const ProgramResult submit = Kvspl(args, data);
    ASSERT_EQ(submit.exit_code, 0) << submit.err;
    // A unique name was chosen; the print file sits beside the printed ticket path.
    ASSERT_EQ(submit.out.substr(submit.out.size() - 5), ".TKT\n");
    // Drops the newline; the next line drops the four characters of .TKT to reach the name both
    // files share.
    const std::string ticket = submit.out.substr(0, submit.out.size() - 1);
    EXPECT_EQ(ReadFile(ticket.substr(0, ticket.size() - 4) + ".PRN"), data);
    EXPECT_EQ(Kvspl({"ticket", ticket}).exit_code, 0);
  }
  EXPECT_EQ(ListDir(dir.path()).size(), 4u);  // two jobs, two names
}

// The ticket is created and closed before the print file is created; holding and delaying add
// at least the time asked for.
TEST(SubmitTest, TicketFirstThenDelayedPrintFile) {
  TempDir dir;
  // Set up before the program runs, or the first events would be missed.
  DirectoryEvents events(dir.path());
  const ProgramResult submit =
      Kvspl({"submit", dir.path().string(), "--force", "--name", "J", "--ticket-hold", "0.5",
             "--print-delay", "1", "--print-hold", "0.5"},
            "print data");
  ASSERT_EQ(submit.exit_code, 0) << submit.err;
  // The comparison is exact, so an extra file, such as a temporary one renamed afterwards, would
  // fail it too.
  EXPECT_THAT(events.Take(),
              ::testing::ElementsAre("create J.TKT", "close J.TKT", "create J.PRN", "close J.PRN"));
  // The three waits add up: 0.5 + 1 + 0.5 = 2.0 seconds. It is a lower bound, so a slow machine
  // cannot break the test.
  EXPECT_GE(submit.seconds, 2.0);
  EXPECT_EQ(ReadFile(dir / "J.PRN"), "print data");
}

// The bounds follow from the options. At 40000 bytes a second, 60000 bytes take 1.5 seconds. 4000
// bytes in bursts of 1000 make four bursts with three pauses between them, 3 * 0.4 = 1.2. With
// both, 12000 / 8000 = 1.5 seconds come from the rate and two pauses give 1.0, so 1.5 holds
// whether the pauses add to the rate or fall within it.
TEST(SubmitTest, PacingSlowsThePrintDataDown) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    size_t size;
    double at_least_seconds;
  } cases[] = {
      {"rate", {"--rate", "40000"}, 60000, 1.5},
      {"bursts and pauses", {"--burst", "1000", "--pause", "0.4"}, 4000, 1.2},
      {"both", {"--rate", "8000", "--burst", "4000", "--pause", "0.5"}, 12000, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's label doubles as the job name, so one of the jobs has blanks in its file names.
    std::vector<std::string> args = {"submit", dir.path().string(), "--force", "--name", c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string data = PrintData(c.size);
    const ProgramResult submit = Kvspl(args, data);
    ASSERT_EQ(submit.exit_code, 0) << submit.err;
    EXPECT_GE(submit.seconds, c.at_least_seconds);
    // Slowing down must not lose or reorder bytes at the borders between bursts.
    EXPECT_EQ(ReadFile(dir / (std::string(c.name) + ".PRN")), data);
  }
}

// Malformed tickets made with the raw options read as the agent would read them.
TEST(SubmitTest, MalformedTicketsReadWithTheirResult) {
  TempDir dir;
  // These 16 bytes are what the length rows play against: a stated length of 17 promises one byte
  // too many, and one extra byte behind a correct length is an error as well.
  WriteFile(dir / "token.bin", "0123456789abcdef");
  const std::string token = (dir / "token.bin").string();
  struct Case {
    // Raw options that shape the ticket, with the result that reading it must give. A 0.1 ticket
    // with --truncate 40 still reads, while --truncate 0 fails, so a short ticket is not an error
    // in itself.
    std::vector<std::string> options;
    int result;
  } cases[] = {
      {{"--record-kind", "2"}, CJobTicketFile::kUnrecognisedHeader},
      {{"--version-major", "2", "--version-minor", "1"}, CJobTicketFile::kUnrecognisedHeader},
      {{"--ticket-version", "0.1", "--trailer-section"}, CJobTicketFile::kReadFailure},
      {{"--no-trailer-section"}, CJobTicketFile::kReadFailure},
      {{"--trailer-file", token, "--trailer-length", "17"}, CJobTicketFile::kReadFailure},
      {{"--trailer-file", token, "--trailer-length", "4294967295"}, CJobTicketFile::kReadFailure},
      {{"--trailer-file", token, "--extra-bytes", "1"}, CJobTicketFile::kReadFailure},
      {{"--truncate", "0"}, CJobTicketFile::kReadFailure},
      {{"--ticket-version", "0.1", "--truncate", "40"}, CJobTicketFile::kReadOk},
      {{"--trailer-file", token, "--reserved1", "7", "--reserved2", "9"}, CJobTicketFile::kReadOk},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The names run M0, M1 and so on. The rows share a directory, and submit refuses a name that
    // is taken.
    const std::string name = std::string("M").append(std::to_string(index++));
    std::vector<std::string> args = {"submit", dir.path().string(), "--force",     "--name",
                                     name,     "--no-print-file",   "--port-type", "cloud"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(::testing::PrintToString(c.options));
    // Writing succeeds even for the broken tickets: --force waives the check for deliverable jobs,
    // and the fault appears on reading.
    ASSERT_EQ(Kvspl(args).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / (name + ".PRN")));
    const ProgramResult shown = Kvspl({"ticket", (dir / (name + ".TKT")).string()});
    // The ticket subcommand returns the read result as its exit status, so a script can tell the
    // cases apart without parsing the text.
    EXPECT_EQ(shown.exit_code, c.result);
    EXPECT_THAT(shown.out, HasSubstr("Result: " + std::to_string(c.result) + " "));
    // A failed read names no transport.
    EXPECT_THAT(shown.out, HasSubstr(c.result == 0 ? "PortType: 6" : "PortType: 0"));
  }
  // A file that is not there has its own result, 3, apart from one that opens but cannot be read
  // as a ticket.
  const ProgramResult missing = Kvspl({"ticket", (dir / "none.TKT").string()});
  EXPECT_EQ(missing.exit_code, CJobTicketFile::kCannotOpen);
  EXPECT_THAT(missing.out, HasSubstr("Result: 3 (cannot open)"));
}

TEST(SubmitTest, TicketTextsAreShownEscaped) {
  TempDir dir;
  ASSERT_EQ(Kvspl({"submit", dir.path().string(), "--force", "--name", "E", "--no-print-file",
                   "--destination", "line\nbreak \x1b[31mred\x1b[0m \"quoted\" back\\slash"})
                .exit_code,
            0);
  const ProgramResult shown = Kvspl({"ticket", (dir / "E.TKT").string()});
  EXPECT_THAT(shown.out, HasSubstr("Destination: \"line\\u000abreak \\u001b[31mred\\u001b[0m "
                                   "\\\"quoted\\\" back\\\\slash\"\n"));
  // Holds for the whole output: text from a ticket must not reach a terminal as a control
  // sequence.
  EXPECT_THAT(shown.out, Not(HasSubstr("\x1b")));
}

// Every refusal and every failure leaves the directory as it was: half a job is a job the agent
// would send as it stands.
TEST(SubmitTest, RefusesOrFailsWithoutLeavingHalfAJob) {
  TempDir dir;
  WriteFile(dir / "TAKEN.TKT", "driver's own");
  WriteFile(dir / "HELD.PRN", "driver's own");
  TempDir elsewhere;
  WriteFile(elsewhere / "user.trailer", "sealed");
  const std::vector<std::string> raw = {"--port-type", "raw", "--destination", "127.0.0.1"};
  auto with = [](std::vector<std::string> options, const std::vector<std::string>& more) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  };
  // Status 2: the command line asks for a job that cannot be; 1: the job could not be written.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string says;
    int status;
  } cases[] = {
      {"a taken name", with(raw, {"--name", "TAKEN"}), "exists already", 1},
      {"a name whose print file exists", with(raw, {"--name", "HELD"}), "HELD.PRN: it exists", 1},
      {"a name with a slash", with(raw, {"--name", "a/b"}), "plain file name", 2},
      {"an unknown version", with(raw, {"--ticket-version", "1.0"}), "--ticket-version", 2},
      {"a missing print file", with(raw, {(dir / "missing.bin").string()}), "missing.bin", 1},
      {"a directory as print data", with(raw, {dir.path().string()}), "is a directory", 1},
      {"print data that cannot be read", with(raw, {"/proc/self/mem"}), "cannot read", 1},
      {"a printer name over 260 units", with(raw, {"--printer", std::string(261, 'p')}), "260", 2},
      {"a path longer than an agent takes", with(raw, {"--name", std::string(250, 'n')}),
       "259 UTF-16 units", 1},
      {"a destination over 2372 units",
       {"--port-type", "usb", "--destination", std::string(2373, 'd')},
       "2372",
       2},
      {"a missing trailer file", with(raw, {"--trailer-file", (dir / "missing.tok").string()}),
       "missing.tok", 1},
      {"no port type", {"--destination", "127.0.0.1"}, "no transport", 2},
      {"a port type without transport",
       {"--port-type", "3", "--destination", "x"},
       "port type 3",
       2},
      {"raw without an address", {"--port-type", "raw"}, "--destination", 2},
      {"usb without a port", {"--port-type", "usb"}, "--destination", 2},
      {"cloud without a token", {"--port-type", "cloud"}, "--trailer-file", 2},
      {"cloud in a 0.1 ticket",
       {"--port-type", "cloud", "--ticket-version", "0.1", "--trailer-file",
        (elsewhere / "user.trailer").string()},
       "2.0 ticket",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"submit", dir.path().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult submit = Kvspl(args, "data");
    EXPECT_EQ(submit.exit_code, c.status);
    EXPECT_THAT(submit.err, HasSubstr("kvspl: submit:"));
    EXPECT_THAT(submit.err, HasSubstr(c.says));
    EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"HELD.PRN", "TAKEN.TKT"}));
  }
  EXPECT_EQ(ReadFile(dir / "TAKEN.TKT"), "driver's own");
  EXPECT_EQ(ReadFile(dir / "HELD.PRN"), "driver's own");

  // A spool directory that is not there is named as such, and nothing is made in its place.
  for (const std::string& missing : {(dir / "none").string(), (dir / "TAKEN.TKT").string()}) {
    SCOPED_TRACE(missing);
    const ProgramResult submit = Kvspl(with({"submit", missing}, raw), "data");
    EXPECT_EQ(submit.exit_code, 1);
    EXPECT_THAT(submit.err, HasSubstr(missing));
    EXPECT_THAT(submit.err, Not(HasSubstr("it exists")));
  }
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"HELD.PRN", "TAKEN.TKT"}));

  // A file of exactly 2372 units is fine: it fills the region without a NUL.
  EXPECT_EQ(Kvspl({"submit", dir.path().string(), "--no-print-file", "--port-type", "usb",
                   "--destination", std::string(2372, 'd')})
                .exit_code,
            0);
}

// A test of the agent's own refusals needs tickets no agent could deliver: --force writes them,
// with a warning.
TEST(SubmitTest, ForceWritesAnUndeliverableTicketWithAWarning) {
  TempDir dir;
  // The same lack of a port type ends with status 2 in the refusal test; --force turns it into a
  // warning and status 0.
  const ProgramResult submit =
      Kvspl({"submit", dir.path().string(), "--name", "J", "--force"}, "x");
  EXPECT_EQ(submit.exit_code, 0) << submit.err;
  EXPECT_THAT(submit.err, HasSubstr("kvspl: submit: warning: no agent could deliver"));
  // Both halves of the job are written, not just the ticket.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"J.PRN", "J.TKT"}));
}

// Hundreds of MiB of print data are streamed, never held whole: the tool's memory stays far
// below the size of what it copies. The input is a sparse file, so the test itself stays small
// (a child's peak memory counts the parent's at the time it was started). The bound is on what
// the large copy adds to a one-byte one, since the tool's own footprint grows with every
// subcommand linked in and several times over under the sanitizers.
TEST(SubmitTest, StreamsLargePrintDataInBoundedMemory) {
  TempDir dir;
  WriteFile(dir / "small.bin", "x");
  // Measures the tool's own footprint under the same build and options, as the base for the
  // comparison at the end.
  const ProgramResult small = Kvspl(
      {"submit", dir.path().string(), "--force", (dir / "small.bin").string(), "--name", "SMALL"});
  ASSERT_EQ(small.exit_code, 0) << small.err;

  // 192 * 1048576 = 201326592 bytes, which still fits in 32 bits unsigned.
  const uintmax_t size = 192u << 20;
  { std::ofstream(dir / "big.bin"); }
  // Growing the file this way writes no data, so the input reads as zeros without the test having
  // to build them in memory.
  std::filesystem::resize_file(dir / "big.bin", size);
  const ProgramResult submit = Kvspl(
      {"submit", dir.path().string(), "--force", (dir / "big.bin").string(), "--name", "BIG"});
  ASSERT_EQ(submit.exit_code, 0) << submit.err;
  EXPECT_EQ(std::filesystem::file_size(dir / "BIG.PRN"), size);
  // The allowance is 24576 KiB, an eighth of the 196608 KiB copied. Holding the input whole would
  // go far beyond it, while buffers of a fixed size fit within.
  EXPECT_LT(submit.max_rss_kib, small.max_rss_kib + 24 * 1024)
      << "peak resident memory in KiB; a one-byte job: " << small.max_rss_kib;
}

}  // namespace
}  // namespace kvspl::test
