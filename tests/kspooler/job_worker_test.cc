#include "kspooler/job_worker.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ckstring.h"
#include "failing_allocator.h"
#include "kspooler/job_thread_args.h"
#include "kspooler/job_ticket.h"
#include "kspooler/job_ticket_writer.h"
#include "platform/printer.h"
#include "support/cups_server.h"
#include "support/fifo_printer.h"
#include "support/file_events.h"
#include "support/message_program.h"
#include "support/temp_dir.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(30);
// How long a test gives a job that must not move on to show that it does not. A correct job
// never moves on, so a busy machine can only make such a check weaker, never fail it.
constexpr auto kStandStill = milliseconds(300);

// A spool directory with its own registry file and message program, and a job thread to run
// JobThreadProc on a ticket in it.
class JobWorkerTest : public testing::Test {
 protected:
  JobWorkerTest()
      : spool_(dir_ / "spool"),
        boxes_dir_(dir_ / "boxes"),
        registry_(dir_ / "registry.reg"),
        registry_env_("KVSPL_REGISTRY", registry_.string()),
        // Nothing listens on port 1: every spooler job is one the spooler does not know.
        cups_env_("CUPS_SERVER", "127.0.0.1:1"),
        locale_env_("LC_ALL", "C") {
    std::filesystem::create_directory(spool_);
    std::filesystem::create_directory(boxes_dir_);
  }

  // Writes the registry: `values` under the settings key, `printer_language` as the "Language"
  // of printer `printer`.
  void SetRegistry(const std::string& values, const std::string& printer = "",
                   const std::string& printer_language = "") {
    std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera]\n" +
        values;
    if (!printer_language.empty()) {
      text += "\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\" + printer +
              "]\n\"Language\"=\"" + printer_language + "\"\n";
    }
    WriteFile(registry_, text);
  }

  // Message boxes are recorded by `boxes`; with `hold` each stays open until dismissed.
  MessageProgram& UseMessageProgram(bool hold = false) {
    boxes_.emplace(boxes_dir_, hold);
    program_env_.emplace("KVSPL_MESSAGE_PROGRAM", boxes_->path().string());
    return *boxes_;
  }

  static JobTicketFields Ticket(uint32_t port_type, const std::string& printer = "Office",
                                const std::string& destination = "Please load paper",
                                uint32_t job_id = 7) {
    JobTicketFields fields;
    fields.PortType = port_type;
    fields.PrinterName = CKString::FromUtf8(printer).str();
    fields.Destination = CKString::FromUtf8(destination).str();
    fields.DocumentName = u"report.pdf";
    fields.JobId = job_id;
    return fields;
  }

  std::filesystem::path WriteTicket(const std::string& name, const JobTicketFields& fields) {
    WriteFile(spool_ / name, EncodeJobTicket(fields));
    return spool_ / name;
  }

  // Starts JobThreadProc on `ticket` on a thread of its own. Standard error is captured until
  // Finish, for the job's log line.
  void Start(const std::filesystem::path& ticket) {
    args_.ticketPath = SpoolPath(CKString::FromUtf8(ticket.string()).view());
    started_ = Clock::now();
    StartCapture();
    job_ = std::async(std::launch::async, [this] { return JobThreadProc(&args_); });
  }

  void StartCapture() {
    EndCapture();
    testing::internal::CaptureStderr();
    capturing_ = true;
  }
  void EndCapture() {
    if (!capturing_) return;
    captured_ = testing::internal::GetCapturedStderr();
    capturing_ = false;
  }
  void TearDown() override { EndCapture(); }

  // What the finished job wrote to standard error, its time shown as "seconds=S".
  std::string LogLine() const {
    static const std::regex kSeconds(" seconds=\\d+\\.\\d\\d");
    return std::regex_replace(captured_, kSeconds, " seconds=S");
  }

  bool Finished(std::chrono::milliseconds within) {
    return job_.wait_for(within) == std::future_status::ready;
  }

  // Waits for the job thread to return; false when it did not within the deadline.
  bool Finish() {
    if (!Finished(kDeadline)) return false;
    EXPECT_EQ(job_.get(), 0u);
    EndCapture();
    return true;
  }

  std::vector<std::string> SpoolFiles() const { return ListDir(spool_); }

  TempDir dir_;
  std::filesystem::path spool_;
  std::filesystem::path boxes_dir_;
  std::filesystem::path registry_;
  ScopedEnv registry_env_;
  ScopedEnv cups_env_;
  ScopedEnv locale_env_;
  std::optional<MessageProgram> boxes_;
  std::optional<ScopedEnv> program_env_;
  JobThreadArgs args_;
  Clock::time_point started_;
  bool capturing_ = false;
  std::string captured_;
  std::future<unsigned> job_;  // last: a job still running is waited for before the rest goes
};

constexpr const char* kMessageMode = "\"ShowMessageForVelloInsteadOfPrinting\"=dword:00000001\n";
constexpr const char* kKeepFiles = "\"DoNotDeleteTavoSpoolFiles\"=dword:00000001\n";

TEST_F(JobWorkerTest, NoTransportLeavesBothFilesAndConsumesNothing) {
  struct Case {
    const char* what;
    std::string ticket_bytes;
    std::string logged;  // after "ending=no-transport "
  } cases[] = {
      {"port type 2", EncodeJobTicket(Ticket(2)),
       "port=2 destination=\"\" printer=\"Office\" job=7 bytes=0 seconds=S "
       "cause=\"no transport for port type 2\""},
      {"port type 0", EncodeJobTicket(Ticket(0)),
       "port=0 destination=\"\" printer=\"Office\" job=7 bytes=0 seconds=S "
       "cause=\"no transport for port type 0\""},
      {"unrecognised header", std::string(5816, '\x7f'),
       "port=0 destination=\"\" printer=\"\" job=0 bytes=0 seconds=S "
       "cause=\"ticket unreadable (unrecognised header)\""},
      {"cut ticket", EncodeJobTicket(Ticket(1)).substr(0, 5818),
       "port=0 destination=\"\" printer=\"\" job=0 bytes=0 seconds=S "
       "cause=\"ticket unreadable (read failure)\""},
  };
  SetRegistry("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(spool_ / "JOB1.TKT", c.ticket_bytes);
    // The driver still holds the print file: a job that consumed it could not end.
    WriterProcess driver(spool_ / "JOB1.PRN");
    driver.Append("print data");
    Start(spool_ / "JOB1.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"JOB1.PRN", "JOB1.TKT"}));
    EXPECT_EQ(LogLine(), "kvsplTU: job JOB1.TKT ending=no-transport " + c.logged + "\n");
  }
}

// Delivered through the USB transport to a FIFO standing in for the printer. Whatever the
// transport reports, the files go unless the switch keeps them.
TEST_F(JobWorkerTest, DeliveredJobDeletesBothFilesUnlessKept) {
  struct Case {
    const char* what;
    const char* port;
    bool keep;
    bool reaches_printer;
    const char* logged;  // after the port
  } cases[] = {
      {"delivered", "USB001", false, true,
       "ending=delivered port=usb destination=USB001 "
       "printer=\"Office\" job=7 bytes=14 seconds=S"},
      {"delivered, files kept", "USB001", true, true,
       "ending=delivered port=usb destination=USB001 printer=\"Office\" job=7 bytes=14 "
       "seconds=S"},
      {"delivery failed", "LPT1:", false, false,
       "ending=failed port=usb destination=LPT1: printer=\"Office\" job=7 bytes=0 seconds=S "
       "cause=\"device missing\""},
  };
  const TempDir devices;
  const ScopedEnv device_dir("KVSPL_USB_DEVICE_DIR", devices.path().string());
  FifoPrinter printer(devices.path());
  size_t sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetRegistry(c.keep ? kKeepFiles : "");
    WriteTicket("JOBU.TKT", Ticket(kPortTypeUsb, "Office", c.port));
    WriteFile(spool_ / "JOBU.PRN", "usb print data");
    ASSERT_TRUE(printer.WaitUntilOpen());
    Start(spool_ / "JOBU.TKT");
    ASSERT_TRUE(Finish());
    if (c.reaches_printer) {
      ASSERT_TRUE(printer.WaitForSessions(++sessions));
      EXPECT_EQ(printer.Sessions().back(), "\x04usb print data");
    }
    const std::vector<std::string> left =
        c.keep ? std::vector<std::string>{"JOBU.PRN", "JOBU.TKT"} : std::vector<std::string>{};
    EXPECT_EQ(SpoolFiles(), left);
    EXPECT_EQ(LogLine(), std::string("kvsplTU: job JOBU.TKT ") + c.logged + "\n");
    std::filesystem::remove(spool_ / "JOBU.PRN");
    std::filesystem::remove(spool_ / "JOBU.TKT");
  }
  EXPECT_EQ(printer.Sessions().size(), sessions);
}

TEST_F(JobWorkerTest, MessageModeShowsTheTicketTextThenDeletesBothFiles) {
  struct Case {
    const char* printer;
    const char* language;  // the printer's "Language", or none
    const char* style;
  } cases[] = {
      {"Büro Drucker", "", kStyleLeftToRight},
      {"משרד", "he-IL", kStyleRightToLeft},
  };
  MessageProgram& boxes = UseMessageProgram();
  size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer);
    // Kept files apply to delivered jobs only; a message job's files always go.
    SetRegistry(std::string(kMessageMode) + kKeepFiles, c.printer, c.language);
    // The print file is named after the ticket whatever the letter case of its extension.
    WriteTicket("job7.tkt", Ticket(1, c.printer, "Bitte Papier einlegen — danke\n\"zwei\" Zeilen"));
    WriteFile(spool_ / "job7.PRN", "%!PS print data");
    Start(spool_ / "job7.tkt");
    ASSERT_TRUE(Finish());
    ASSERT_EQ(boxes.Calls().size(), ++shown);
    const MessageProgram::Call box = boxes.Calls().back();
    EXPECT_EQ(box.caption, c.printer);
    EXPECT_EQ(box.text, "Bitte Papier einlegen — danke\n\"zwei\" Zeilen");
    EXPECT_EQ(box.style, c.style);
    EXPECT_TRUE(SpoolFiles().empty());
    // The message text (with its line break) is no destination and stays out of the log.
    EXPECT_EQ(LogLine(),
              "kvsplTU: job job7.tkt ending=message-shown port=raw destination=\"\" "
              "printer=\"" +
                  std::string(c.printer) +
                  "\" job=7 bytes=0 seconds=S cause=\"message shown instead of printing\"\n");
  }
}

// An exception that escapes the job's steps ends that job only: the job thread returns, nothing is
// shown or sent, and both files stay for the cleanup at shutdown, as for a job without transport.
TEST_F(JobWorkerTest, ExceptionInAJobEndsThatJobOnlyWithItsFilesKept) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  // A message text of a length nothing else in the job has: its first copy is what fails.
  const std::string text(211, 'm');
  const auto ticket = WriteTicket("JOB9.TKT", Ticket(1, "Office", text));
  WriteFile(spool_ / "JOB9.PRN", "%!PS print data");
  args_.ticketPath = SpoolPath(CKString::FromUtf8(ticket.string()).view());

  StartCapture();
  auto job = std::async(std::launch::async, [this, &text] {
    ArmAllocationFailureOf((text.size() + 1) * sizeof(char16_t));
    const unsigned result = JobThreadProc(&args_);
    return std::make_pair(result, DisarmAllocationFailure());
  });
  ASSERT_EQ(job.wait_for(kDeadline), std::future_status::ready);
  const auto [result, allocation_failed] = job.get();
  EndCapture();
  ASSERT_TRUE(allocation_failed);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(LogLine(),
            "kvsplTU: job JOB9.TKT ending=failed port=raw destination=\"\" printer=\"Office\" "
            "job=7 bytes=0 seconds=S cause=\"exception on the job thread: std::bad_alloc\"\n");
  EXPECT_TRUE(boxes.Calls().empty());
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"JOB9.PRN", "JOB9.TKT"}));
}

TEST_F(JobWorkerTest, MessageJobDeletesItsFilesOnlyAfterTheDriverLetGo) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram(/*hold=*/true);
  WriteTicket("JOB2.TKT", Ticket(1));
  WriterProcess driver(spool_ / "JOB2.PRN");
  driver.Append("first part");
  Start(spool_ / "JOB2.TKT");

  ASSERT_TRUE(boxes.WaitUntilShowing());
  boxes.Dismiss();
  // The box is gone, but the driver is still writing: the job consumes and waits.
  EXPECT_FALSE(Finished(kStandStill));
  driver.Append("second part");
  EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"JOB2.PRN", "JOB2.TKT"}));
  driver.Close();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(JobWorkerTest, TicketIsReadOnlyAfterTheDriverReleasedIt) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  const std::string ticket = EncodeJobTicket(Ticket(1, "Office", "from the whole ticket"));
  WriteFile(spool_ / "JOB3.PRN", "print data");
  WriterProcess driver(spool_ / "JOB3.TKT");
  driver.Append(ticket.substr(0, 100));  // a ticket read now would be cut and name nothing
  Start(spool_ / "JOB3.TKT");
  EXPECT_FALSE(Finished(kStandStill));
  driver.AppendAndClose(ticket.substr(100));
  ASSERT_TRUE(Finish());
  ASSERT_EQ(boxes.Calls().size(), 1u);
  EXPECT_EQ(boxes.Calls()[0].text, "from the whole ticket");
}

TEST_F(JobWorkerTest, PrintFileIsWaitedForUntilItExistsAndHoldsData) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  WriteTicket("JOB4.TKT", Ticket(1));
  Start(spool_ / "JOB4.TKT");
  EXPECT_FALSE(Finished(kStandStill));  // no print file yet
  {
    WriterProcess driver(spool_ / "JOB4.PRN");
    driver.Append("x");  // one byte, still being written: not yet worth starting
    EXPECT_FALSE(Finished(kStandStill));
    EXPECT_TRUE(boxes.Calls().empty());
    driver.Append("y");
    ASSERT_TRUE(boxes.WaitForCalls(1));
  }
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(JobWorkerTest, SmallPrintFileAlreadyClosedIsAccepted) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  size_t shown = 0;
  for (const char* content : {"", "x"}) {
    SCOPED_TRACE(std::string("print file of ") + std::to_string(std::string(content).size()));
    WriteTicket("JOB5.TKT", Ticket(1));
    WriteFile(spool_ / "JOB5.PRN", content);
    Start(spool_ / "JOB5.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_EQ(boxes.Calls().size(), ++shown);
    EXPECT_TRUE(SpoolFiles().empty());
  }
}

// A ticket never released, a print file never created, a print file that never gets data: each
// wait ends at its bound, and the job then leaves its files and shows nothing.
TEST_F(JobWorkerTest, BoundedWaitsEndTheJobWithItsFilesKept) {
  MessageProgram& boxes = UseMessageProgram();
  SetRegistry(std::string(kMessageMode) +
              "\"TicketReleaseTimeoutSeconds\"=dword:00000001\n"
              "\"PrintFileTimeoutSeconds\"=dword:00000001\n");
  {
    SCOPED_TRACE("ticket held");
    WriterProcess driver(spool_ / "JOB6.TKT");
    driver.Append(EncodeJobTicket(Ticket(1)));
    WriteFile(spool_ / "JOB6.PRN", "data");
    Start(spool_ / "JOB6.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_GE(Clock::now() - started_, seconds(1));
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"JOB6.PRN", "JOB6.TKT"}));
    EXPECT_EQ(LogLine(),
              "kvsplTU: job JOB6.TKT ending=bound-reached port=0 destination=\"\" printer=\"\" "
              "job=0 bytes=0 seconds=S cause=\"ticket still held by its writer after 1 s\"\n");
  }
  {
    SCOPED_TRACE("no print file");
    WriteTicket("JOB7.TKT", Ticket(1));
    Start(spool_ / "JOB7.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_GE(Clock::now() - started_, seconds(1));
    EXPECT_TRUE(std::filesystem::exists(spool_ / "JOB7.TKT"));
    EXPECT_EQ(LogLine(),
              "kvsplTU: job JOB7.TKT ending=bound-reached port=raw "
              "destination=\"Please load paper\" printer=\"Office\" job=7 bytes=0 "
              "seconds=S cause=\"print file did not appear after 1 s\"\n");
  }
  {
    SCOPED_TRACE("print file held with one byte");
    WriteTicket("JOB8.TKT", Ticket(1));
    WriterProcess driver(spool_ / "JOB8.PRN");
    driver.Append("x");
    Start(spool_ / "JOB8.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_GE(Clock::now() - started_, seconds(1));
    EXPECT_TRUE(std::filesystem::exists(spool_ / "JOB8.PRN"));
    EXPECT_TRUE(std::filesystem::exists(spool_ / "JOB8.TKT"));
    EXPECT_NE(LogLine().find(" ending=bound-reached "), std::string::npos) << LogLine();
    EXPECT_NE(LogLine().find("cause=\"print file held by its writer without data after 1 s\""),
              std::string::npos)
        << LogLine();
  }
  EXPECT_TRUE(boxes.Calls().empty());
}

TEST_F(JobWorkerTest, DelayBeforeTheFirstLook) {
  MessageProgram& boxes = UseMessageProgram();
  struct Case {
    const char* value;
    milliseconds at_least;
  } cases[] = {
      {"ffffffff", milliseconds(0)},  // negative: no delay (not 49 days)
      {"000005dc", milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetRegistry(std::string(kMessageMode) + "\"DelayCheckingVelloJobStatus\"=dword:" + c.value +
                "\n");
    WriteTicket("JOB9.TKT", Ticket(1));
    WriteFile(spool_ / "JOB9.PRN", "data");
    Start(spool_ / "JOB9.TKT");
    ASSERT_TRUE(Finish());
    EXPECT_GE(Clock::now() - started_, c.at_least);
  }
  EXPECT_EQ(boxes.Calls().size(), 2u);
}

// The paused path needs a spooler: a private CUPS scheduler holds the job.
class PausedJobTest : public JobWorkerTest {
 protected:
  void SetUp() override {
    if (auto why = CupsServer::Unavailable()) GTEST_SKIP() << *why;
    cups_.emplace();
    cups_->AddQueue("Q");
    WriteFile(dir_ / "cups-job", "held data");
    held_job_ = cups_->SubmitHeld("Q", dir_ / "cups-job");
    cups_env_override_.emplace("CUPS_SERVER", cups_->address());
  }

  std::optional<CupsServer> cups_;
  std::optional<ScopedEnv> cups_env_override_;
  int held_job_ = 0;
};

TEST_F(PausedJobTest, HeldJobGoesOnOnlyOnceReleased) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  WriteTicket("JOBA.TKT", Ticket(1, "Q", "released", static_cast<uint32_t>(held_job_)));
  WriteFile(spool_ / "JOBA.PRN", "data");
  Start(spool_ / "JOBA.TKT");
  // Several of the job's 500 ms looks at the spooler pass without it moving on.
  EXPECT_FALSE(Finished(seconds(2)));
  EXPECT_TRUE(boxes.Calls().empty());
  cups_->Release(held_job_);
  ASSERT_TRUE(Finish());
  ASSERT_EQ(boxes.Calls().size(), 1u);
  EXPECT_EQ(boxes.Calls()[0].text, "released");
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(PausedJobTest, HeldJobWhoseTicketVanishesIsWithdrawn) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  WriteTicket("JOBB.TKT", Ticket(1, "Q", "withdrawn", static_cast<uint32_t>(held_job_)));
  WriterProcess driver(spool_ / "JOBB.PRN");
  driver.Append("x");
  Start(spool_ / "JOBB.TKT");
  WaitForAnOpen(spool_ / "JOBB.PRN");  // the job has read its ticket and seen the job held
  driver.Append("more data");

  ASSERT_EQ(unlink((spool_ / "JOBB.TKT").c_str()), 0);
  // Withdrawn: the print file is consumed to its end, so the job waits for the driver.
  EXPECT_FALSE(Finished(seconds(2)));
  driver.Close();
  ASSERT_TRUE(Finish());
  EXPECT_TRUE(boxes.Calls().empty());
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{"JOBB.PRN"});
  EXPECT_NE(LogLine().find("kvsplTU: job JOBB.TKT ending=withdrawn "), std::string::npos)
      << LogLine();
}

// Only the first look decides: a job that the spooler holds only later is not held back.
TEST_F(PausedJobTest, JobHeldOnlyAfterTheFirstLookGoesOn) {
  SetRegistry(kMessageMode);
  MessageProgram& boxes = UseMessageProgram();
  // A stopped queue keeps a new job pending without holding it.
  ASSERT_EQ(cups_->Run({"cupsdisable", "Q"}).exit_status, 0);
  WriteFile(dir_ / "cups-job-2", "pending data");
  const int pending = cups_->Submit("Q", dir_ / "cups-job-2");
  const auto held = [&] {
    const Printer printer(CKString(u"Q"), false);
    const PrintJob job(printer.GetPrinterHandle(false), static_cast<uint32_t>(pending), 1);
    const JobInfo1* info = job.GetJobInfoPtr();
    return info != nullptr && (info->Status & kJobStatusPaused) != 0;
  };
  ASSERT_FALSE(held());

  WriteTicket("JOBC.TKT", Ticket(1, "Q", "held later", static_cast<uint32_t>(pending)));
  WriterProcess driver(spool_ / "JOBC.PRN");
  driver.Append("x");
  Start(spool_ / "JOBC.TKT");
  WaitForAnOpen(spool_ / "JOBC.PRN");  // the job has had its first look and waits for data
  const CupsServer::Result hold = cups_->Run({"lp", "-i", std::to_string(pending), "-H", "hold"});
  ASSERT_EQ(hold.exit_status, 0) << hold.output;
  ASSERT_TRUE(held());
  driver.AppendAndClose("more data");

  ASSERT_TRUE(Finish()) << "the job was held back";
  ASSERT_EQ(boxes.Calls().size(), 1u);
  EXPECT_EQ(boxes.Calls()[0].text, "held later");
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(held());
}

}  // namespace
}  // namespace kvspl::test
