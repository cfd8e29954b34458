#include "kspooler/kalveracloudprint.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failing_allocator.h"
#include "kspooler/job_ticket.h"
#include "kspooler/print_status.h"
#include "kvutil/device_lock.h"
#include "kvutil/text_resource_loader.h"
#include "kvzip/zip_writer.h"
#include "platform/printer.h"
#include "records/kcloud_print_api.h"
#include "support/fake_cloud_service.h"
#include "support/message_program.h"
#include "support/registry_writer.h"
#include "support/temp_dir.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Step = FakeCloudService::Step;
using std::chrono::seconds;

TEST(CloudEntryNameTest, LastExtensionBecomesPs) {
  const struct {
    std::u16string document;
    std::u16string entry;
  } cases[] = {
      {u"report.pdf", u"report.ps"},
      {u"a.b.c", u"a.b.ps"},
      {u"readme", u"readme.ps"},
      {u".profile", u".profile.ps"},  // a leading "." starts no extension
      {u"..x", u"..ps"},
      {u"trailing.", u"trailing.ps"},
      {u"", u".ps"},
      {u"C:\\docs\\q3.report.xlsx", u"C:\\docs\\q3.report.ps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloudEntryName(CKString(c.document)).str(), c.entry) << CKString(c.document).ToUtf8();
  }
}

TEST(CloudEntryNameTest, FactoryMakesTheCloudTransportForPortType6) {
  CPrintClass* transport = CreatePrintClass(kPortTypeCloud);
  EXPECT_NE(dynamic_cast<KalveraCloudPrint*>(transport), nullptr);
  DeletePrintClass(transport);
}

// A spool directory with a cloud service, a machine key, a registry and a message program; the
// test thread's texts are those of the printer "Office".
class KalveraCloudPrintTest : public testing::Test {
 protected:
  KalveraCloudPrintTest()
      : registry_(dir_ / "registry.reg"), messages_(dir_.path()), lock_(DeviceLock::Create()) {
    registry_.SetText("Language", "en", "Printers\\Office");
  }

  void UseLanguage(const std::string& language) {
    registry_.SetText("Language", language, "Printers\\Office");
    const PrinterHandle office(u"Office");
    TextResourceLoader::Initialize(&office, false);
  }

  void SetUp() override { UseLanguage("en"); }

  std::vector<uint8_t> Trailer() {
    return SealedTrailer(key_file_, service_.base_url(), "", service_.accepted_token());
  }

  // A cloud ticket for the printer "Office"; without `trailer`, one the service accepts.
  std::unique_ptr<CJobTicketFile> Ticket(const std::u16string& document,
                                         const std::u16string& printer = u"Office") {
    auto ticket = std::make_unique<CJobTicketFile>();
    const std::vector<uint8_t> trailer = Trailer();
    EXPECT_TRUE(ticket->Grow(static_cast<uint32_t>(trailer.size())));
    std::memcpy(ticket->GetTrailerData(), trailer.data(), trailer.size());
    JobTicket* record = ticket->GetJobTicket();
    record->PortType = kPortTypeCloud;
    CopyBounded(record->PrinterName, kTicketPrinterNameUnits, printer);
    CopyBounded(record->DocumentName, kTicketDocumentNameUnits, document);
    return ticket;
  }

  int32_t PrintJob(CJobTicketFile& ticket, const std::filesystem::path& print_file) {
    KalveraCloudPrint transport;
    const int32_t status =
        transport.PrintJob(ticket.GetJobTicket(), Path(print_file).c_str(), lock_.get());
    outcome_ = transport.Outcome();
    return status;
  }

  // The lock is free again: this thread does not hold it, and another one can take it.
  bool LockIsFree() {
    if (lock_->Release()) return false;
    auto taken = std::async(std::launch::async, [this] {
      DeviceLockHold hold(lock_.get());
      return true;
    });
    return taken.wait_for(seconds(30)) == std::future_status::ready && taken.get();
  }

  TempDir dir_;
  std::filesystem::path key_file_ = dir_ / "cloud.key";
  ScopedEnv key_env_{"KVSPL_CLOUD_KEY", key_file_.string()};
  ScopedEnv registry_env_{"KVSPL_REGISTRY", (dir_ / "registry.reg").string()};
  RegistryWriter registry_;
  MessageProgram messages_;
  ScopedEnv messages_env_{"KVSPL_MESSAGE_PROGRAM", messages_.path().string()};
  FakeCloudService service_;
  std::unique_ptr<DeviceLock> lock_;
  DeliveryOutcome outcome_;  // of the last PrintJob
};

// Which message a failed step shows: a refused sign-in before the service's alert, the alert
// before the code, and an alert only when it has both a title and a message.
TEST_F(KalveraCloudPrintTest, FailureMessageChoosesSignInAlertOrCode) {
  const struct {
    const char* name;
    int status;  // the job creation's answer; 0: ShowCloudAlert gets no API object
    std::string title, message, error_code;
    bool json;
    std::string language;
    std::string caption, text, style;
  } cases[] = {
      {"401 and an alert", 401, "Signed out", "Your session ended.", "", true, "en",  //
       "Signed out", CloudAlertText(kCloudLoginRefused), kStyleLeftToRight},
      {"401 without alert", 401, "", "", "", true, "en",  //
       "", CloudAlertText(kCloudLoginRefused), kStyleLeftToRight},
      {"alert", 403, "Print quota", "  You have no pages left.\n", "Q-17", true, "en",
       "Print quota", CloudAlertText("You have no pages left. (Q-17)"), kStyleLeftToRight},
      {"title only", 403, "Print quota", "", "Q-17", true, "en",  //
       kCloudTitle, CloudCodeText("0001"), kStyleLeftToRight},
      {"message only", 403, "", "You have no pages left.", "", true, "en",  //
       kCloudTitle, CloudCodeText("0001"), kStyleLeftToRight},
      {"not JSON", 502, "", "Bad gateway", "", false, "en",  //
       kCloudTitle, CloudCodeText("0001"), kStyleLeftToRight},
      {"no API object", 0, "", "", "", true, "en",  //
       kCloudTitle, CloudCodeText("0001"), kStyleLeftToRight},
      {"401 right to left", 401, "Signed out", "Bye", "", true, "he",  //
       "Signed out", "", kStyleRightToLeft},
      {"code right to left", 0, "", "", "", true, "ar",  //
       "", "", kStyleRightToLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseLanguage(c.language);
    FakeCloudService service;
    service.FailStep(Step::kCreateJob, c.status, c.title, c.message, c.error_code, c.json);
    KCloudPrintAPI api(u"Office", 0);
    const std::vector<uint8_t> trailer =
        SealedTrailer(key_file_, service.base_url(), "", service.accepted_token());
    ByteBuffer token;
    token.setWithLpbyte(trailer.data(), trailer.size());
    ASSERT_TRUE(api.RestoreEncryptedUserTokenData(token, false));
    if (c.status != 0) {
      ASSERT_FALSE(api.CreateJob(u"J.PRN.zip", u"report.pdf"));
    }

    const size_t before = messages_.Calls().size();
    const KalveraCloudPrint transport;
    transport.ShowCloudAlert(c.status != 0 ? &api : nullptr, u"0001");
    const auto calls = messages_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    const auto& box = calls.back();
    if (c.language == "en") {
      EXPECT_EQ(box.caption, c.caption);
      EXPECT_EQ(box.text, c.text);
    } else if (c.status == 401) {
      EXPECT_EQ(box.caption, c.caption);
      EXPECT_NE(box.text.find(TextResourceLoader::LoadStringW(kTextLoginRefused).ToUtf8()),
                std::string::npos);
    } else {
      EXPECT_EQ(box.caption, TextResourceLoader::LoadStringW(kTextCloudPrintTitle).ToUtf8());
      EXPECT_NE(box.text.find("0001"), std::string::npos);
    }
    EXPECT_EQ(box.style, c.style);
  }
}

// A driver that never lets go of the print file: the job gives up at the bound, before anything
// reached the service, and says so.
TEST_F(KalveraCloudPrintTest, PrintFileStillWrittenAtTheBoundSendsNothing) {
  registry_.SetDword("CloudPrintFileReleaseTimeoutSeconds", 1);
  const auto print_file = dir_ / "J1.PRN";
  WriterProcess driver(print_file);
  driver.Append("%!PS-Adobe-3.0\n");
  auto ticket = Ticket(u"report.pdf");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PrintJob(*ticket, print_file), kStatusFail);
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(1));

  EXPECT_EQ(service_.TotalRequests(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "J1.PRN.zip"));
  const auto calls = messages_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caption, kCloudTitle);
  EXPECT_EQ(calls[0].text, CloudCodeText("0004"));
  EXPECT_EQ(outcome_.cause, "cloud code 0004 (print file still being written)");
  EXPECT_EQ(outcome_.bytesSent, 0u);
  EXPECT_TRUE(LockIsFree());
}

// The exception display names the place that caught it; these are its English lines.
void ExpectExceptionDisplay(const MessageProgram::Call& box, int line) {
  EXPECT_EQ(box.caption, "Kalvera - Unexpected error");
  EXPECT_NE(box.text.find("An unexpected error occurred: std::bad_alloc"), std::string::npos)
      << box.text;
  EXPECT_NE(box.text.find("kspooler/kalveracloudprint.cc\n"), std::string::npos) << box.text;
  EXPECT_NE(box.text.find("\nLine: " + std::to_string(line) + "\n"), std::string::npos) << box.text;
  EXPECT_NE(box.text.find("Function: KalveraCloudPrint::PrintJob"), std::string::npos) << box.text;
}

// Running out of memory while packing costs only the archive: the user sees the exception, the
// job goes on unpacked, and the half-written archive is removed after the upload.
TEST_F(KalveraCloudPrintTest, ExceptionWhilePackingSendsTheFileUnpacked) {
  const auto print_file = dir_ / "J2.PRN";
  const std::string content = "%!PS-Adobe-3.0\n" + std::string(5000, 'x');
  WriteFile(print_file, content);
  auto ticket = Ticket(u"report.pdf");

  // The writer's stream buffers are the job's first large allocation.
  ArmAllocationFailureFrom(64 * 1024);
  const int32_t status = PrintJob(*ticket, print_file);
  ASSERT_TRUE(DisarmAllocationFailure());
  EXPECT_EQ(status, kStatusOk);

  const auto calls = messages_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ExpectExceptionDisplay(calls[0], 107);
  EXPECT_EQ(calls[1].caption, kCloudTitle + " - Job sent");
  ASSERT_EQ(service_.JobRequests().size(), 1u);
  EXPECT_EQ(service_.JobRequests()[0]["file_name"], "report.ps");
  ASSERT_EQ(service_.Uploads().size(), 1u);
  EXPECT_TRUE(service_.Uploads()[0].bytes == content) << "the upload is not the print file";
  EXPECT_EQ(outcome_.cause, "");
  EXPECT_EQ(outcome_.bytesSent, content.size());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "J2.PRN.zip"));
  EXPECT_TRUE(LockIsFree());
}

// An exception anywhere else ends the job: the exception display, then the code message that
// names the printer, and the lock is given back.
TEST_F(KalveraCloudPrintTest, UnexpectedExceptionEndsTheJobWithThePrinterCode) {
  const auto print_file = dir_ / "J3.PRN";
  WriteFile(print_file, "%!PS-Adobe-3.0\n");
  // A document name of a length nothing else in the job has: copying it is what fails.
  const std::u16string document(211, u'd');
  auto ticket = Ticket(document, u"Office");

  ArmAllocationFailureOf((document.size() + 1) * sizeof(char16_t));
  const int32_t status = PrintJob(*ticket, print_file);
  ASSERT_TRUE(DisarmAllocationFailure());
  EXPECT_EQ(status, kStatusFail);

  const auto calls = messages_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  ExpectExceptionDisplay(calls[0], 176);
  EXPECT_EQ(calls[1].caption, kCloudTitle);
  EXPECT_EQ(calls[1].text, CloudCodeText("unexpected error on printer Office"));
  EXPECT_EQ(outcome_.cause, "exception in the cloud transport: std::bad_alloc");
  EXPECT_EQ(service_.TotalRequests(), 0);
  EXPECT_TRUE(LockIsFree());
}

// An archive whose central directory could not be written is broken: the file goes unpacked
// rather than as an archive no one can open.
TEST_F(KalveraCloudPrintTest, ArchiveThatCannotBeClosedIsNotSent) {
  // Bytes that hardly compress, so the archive is longer than the message boxes' record.
  std::string content = "%!PS-Adobe-3.0\n";
  for (uint32_t x = 1; content.size() < 4000;) {
    x = x * 1103515245u + 12345u;
    content += static_cast<char>(x >> 24);
  }
  // The same archive, made once without a limit, tells how long it is before its directory.
  const auto probe = dir_ / "probe.zip";
  WriteFile(dir_ / "probe.PRN", content);
  {
    ZipArchiveHandle archive = ZipWriter::CreateArchive(Path(probe));
    ASSERT_TRUE(archive);
    ASSERT_EQ(ZipWriter::AddFile(*archive, u"report.ps", Path(dir_ / "probe.PRN")), 0);
    ASSERT_EQ(ZipWriter::CloseArchive(std::move(archive)), 0);
  }
  const std::string entry_name = "report.ps";
  const uint64_t directory = 46 + entry_name.size() + 22;
  const uint64_t before_directory = std::filesystem::file_size(probe) - directory;

  const auto print_file = dir_ / "J4.PRN";
  WriteFile(print_file, content);
  auto ticket = Ticket(u"report.pdf");

  // No file of this process may grow past the entry's end while the job runs; a write beyond it
  // fails (EFBIG) instead of raising SIGXFSZ.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = before_directory;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const int32_t status = PrintJob(*ticket, print_file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);

  EXPECT_EQ(status, kStatusOk);
  ASSERT_EQ(service_.JobRequests().size(), 1u);
  EXPECT_EQ(service_.JobRequests()[0]["file_name"], "report.ps");
  ASSERT_EQ(service_.Uploads().size(), 1u);
  EXPECT_TRUE(service_.Uploads()[0].bytes == content) << "the upload is not the print file";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "J4.PRN.zip"));
}

}  // namespace
}  // namespace kvspl::test
