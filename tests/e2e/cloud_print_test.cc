// Cloud jobs through the real agent: a local cloud service, tokens sealed with `kvspl seal-token`
// under the sandbox's machine key, tickets written with `kvspl submit --trailer-file`, and the
// recording message program for the user's boxes.

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"
#include "support/agent_process.h"
#include "support/build_paths.h"
#include "support/fake_cloud_service.h"
#include "support/file_events.h"
#include "support/message_program.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/wine.h"
#include "support/writer_process.h"

namespace kvspl::test {
namespace {

using Step = FakeCloudService::Step;
using std::chrono::seconds;

constexpr auto kDeadline = seconds(120);
// How long a test watches for something a correct agent never does. A busy machine can only make
// such a check weaker, never fail it.
constexpr auto kStandStill = seconds(1);

constexpr const char* kToken = "tok-E2E-SECRET-8c41f07b95";
const std::string kConfirmationCaption = kCloudTitle + " - Job sent";

std::string Confirmation(const std::string& job_name) {
  // The service's submission time, 2021-03-04T08:04:09Z, in the agent's zone (UTC).
  return "Your document \"" + job_name + "\" was sent to the cloud on 2021-3-4 8:04:09 AM.";
}

FakeCloudService::Options ServiceOptions() {
  FakeCloudService::Options options;
  options.accepted_token = kToken;
  return options;
}

// What a ZIP archive holds, as Python's zipfile reads it.
struct ZipContent {
  bool readable = false;
  std::vector<std::string> names;
  int method = -1;
  int flags = -1;
  std::string bytes;  // of the first entry
  std::string error;
};

ZipContent ReadZip(const std::filesystem::path& archive) {
  const std::filesystem::path data = archive.string() + ".entry";
  const ProgramResult python = RunProgram({"/usr/bin/env", "python3", "-c",
                                           "import sys, zipfile\n"
                                           "z = zipfile.ZipFile(sys.argv[1])\n"
                                           "assert z.testzip() is None, 'bad CRC'\n"
                                           "for i in z.infolist(): print(i.filename)\n"
                                           "first = z.infolist()[0]\n"
                                           "print(first.compress_type); print(first.flag_bits)\n"
                                           "open(sys.argv[2], 'wb').write(z.read(first))\n",
                                           archive.string(), data.string()});
  ZipContent content;
  if (python.exit_code != 0) {
    content.error = python.err;
    return content;
  }
  std::vector<std::string> lines;
  std::string line;
  for (char c : python.out) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (lines.size() < 3) return content;
  content.readable = true;
  content.flags = std::stoi(lines.back());
  content.method = std::stoi(lines[lines.size() - 2]);
  content.names.assign(lines.begin(), lines.end() - 2);
  content.bytes = ReadFile(data);
  return content;
}

bool UnzipTestPasses(const std::filesystem::path& archive) {
  const ProgramResult unzip = RunProgram({"/usr/bin/env", "unzip", "-t", archive.string()});
  return unzip.exit_code == 0 && unzip.out.find("No errors detected") != std::string::npos;
}

std::string Utf16Le(const std::string& ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return wide;
}

// A print file's worth of bytes that differ from job to job.
std::string PrintData(const std::string& seed, size_t size = 20000) {
  std::string data = "%!PS-Adobe-3.0\n%%Title: " + seed + "\n";
  for (size_t i = 0; data.size() < size; ++i) {
    data += "(" + seed + " line " + std::to_string(i) + ") show\n";
  }
  return data;
}

// The names of the files created in a directory while this object watches it.
class DirectoryCreations {
 public:
  explicit DirectoryCreations(const std::filesystem::path& dir)
      : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(inotify_add_watch(watch_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }

  std::vector<std::string> Names() {
    alignas(inotify_event) char buffer[16384];
    for (ssize_t got; (got = read(watch_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  kvspl::posix::UniqueFd watch_;
  std::vector<std::string> names_;
};

class CloudPrintTest : public testing::Test {
 protected:
  CloudPrintTest() {
    // The sandbox's machine key, made as an operator makes it.
    const ProgramResult key =
        RunProgram({KvsplPath(), "seal-token", "--new-key", "--key", key_file_.string()});
    EXPECT_EQ(key.exit_code, 0) << key.err;
    WriteFile(own_ / "token", std::string(kToken) + "\n");
    agent_.SetEnv("TZ", "UTC");
    agent_.registry().SetText("Language", "en", "Printers\\Office");
  }

  // Boxes stay open until the test dismisses them.
  MessageProgram& HoldBoxes() {
    std::filesystem::create_directories(agent_.root() / "held");
    held_ = std::make_unique<MessageProgram>(agent_.root() / "held", /*hold=*/true);
    agent_.SetEnv("KVSPL_MESSAGE_PROGRAM", held_->path().string());
    return *held_;
  }

  void Start() {
    agent_.Start();
    ASSERT_TRUE(agent_.WaitReady());
  }

  // A sealed trailer for the given URLs, made by `kvspl seal-token`.
  std::filesystem::path Trailer(const std::string& primary, const std::string& secondary = "",
                                const std::filesystem::path& key_file = {}) {
    const auto trailer = own_ / ("trailer" + std::to_string(++trailers_));
    std::vector<std::string> argv = {KvsplPath(),
                                     "seal-token",
                                     "--key",
                                     (key_file.empty() ? key_file_ : key_file).string(),
                                     "--primary-url",
                                     primary,
                                     "--token-file",
                                     (own_ / "token").string(),
                                     "-o",
                                     trailer.string()};
    if (!secondary.empty()) argv.insert(argv.end(), {"--secondary-url", secondary});
    const ProgramResult sealed = RunProgram(argv);
    EXPECT_EQ(sealed.exit_code, 0) << sealed.err;
    return trailer;
  }

  // Drops a cloud job for the printer "Office" into the spool directory, as a driver does.
  void Submit(const std::string& name, const std::string& document, const std::string& data,
              const std::filesystem::path& trailer, const std::string& printer = "Office") {
    WriteFile(own_ / (name + ".data"), data);
    std::vector<std::string> argv = {
        KvsplPath(), "submit", agent_.spool_text(), (own_ / (name + ".data")).string(),
        "--name",    name,     "--port-type",       "cloud",
        "--printer", printer,  "--document",        document};
    if (!trailer.empty()) {
      argv.insert(argv.end(), {"--trailer-file", trailer.string()});
    } else {
      argv.push_back("--force");  // a ticket without the user's token, on purpose
    }
    const ProgramResult submitted = RunProgram(argv);
    ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  }

  std::filesystem::path Spooled(const std::string& file) const { return agent_.spool_dir() / file; }

  // Ends the agent the way an operator does; it must end cleanly and quietly.
  void Stop() {
    if (held_) held_->Dismiss();
    agent_.StopBySwitch();
    EXPECT_EQ(agent_.WaitExit(), 0);
    EXPECT_EQ(agent_.StderrBesidesJobLog(), "");
  }

  // The token data appears nowhere the agent could have put it: its output, the boxes, and every
  // file of the sandbox (the token file itself lies outside it).
  void ExpectTokenNowhere() {
    const std::string wide = Utf16Le(kToken);
    EXPECT_EQ(agent_.Stderr().find(kToken), std::string::npos);
    EXPECT_EQ(agent_.Stdout().find(kToken), std::string::npos);
    for (MessageProgram* boxes : {&agent_.messages(), held_.get()}) {
      if (boxes == nullptr) continue;
      for (const auto& box : boxes->Calls()) {
        EXPECT_EQ((box.caption + box.text).find(kToken), std::string::npos) << box.text;
      }
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent_.root())) {
      if (!entry.is_regular_file()) continue;
      const std::string bytes = ReadFile(entry.path());
      EXPECT_EQ(bytes.find(kToken), std::string::npos) << entry.path();
      EXPECT_EQ(bytes.find(wide), std::string::npos) << entry.path();
    }
  }

  TempDir own_;  // the test's own files: token, trailers, print data, uploads
  AgentProcess agent_;
  std::filesystem::path key_file_ = agent_.root() / "cloud.key";
  std::unique_ptr<MessageProgram> held_;
  int trailers_ = 0;
};

// A ticket made on one system is delivered by an agent on the other under the same machine key:
// a trailer sealed by the Linux kvspl goes through kvsplTU.exe, one sealed by kvspl.exe through
// the Linux agent.
TEST_F(CloudPrintTest, TrailersSealedOnTheOtherSystemAreDelivered) {
  if (!UnderWine()) GTEST_SKIP() << "needs the Windows build (KVSPL_E2E_WINDOWS_BUILD)";
  const std::string linux_kvspl = BinaryPath("src/tools/kvspl");
  FakeCloudService service(ServiceOptions());

  const auto sealed_on_linux = own_ / "sealed-on-linux";
  const ProgramResult sealed = RunProgram(
      {linux_kvspl, "seal-token", "--key", key_file_.string(), "--primary-url", service.base_url(),
       "--token-file", (own_ / "token").string(), "-o", sealed_on_linux.string()});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  Start();
  Submit("WINDOWS1", "from-linux.pdf", PrintData("WINDOWS1"), sealed_on_linux);
  ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
  Stop();

  AgentProcess linux_agent(AgentProcess::Build::kLinux);
  std::filesystem::copy_file(key_file_, linux_agent.root() / "cloud.key");
  linux_agent.SetEnv("TZ", "UTC");
  linux_agent.registry().SetText("Language", "en", "Printers\\Office");
  const auto sealed_on_windows = Trailer(service.base_url());  // by kvspl.exe
  linux_agent.Start();
  ASSERT_TRUE(linux_agent.WaitReady());
  WriteFile(own_ / "LINUX1.data", PrintData("LINUX1"));
  const ProgramResult submitted =
      RunProgram({linux_kvspl, "submit", linux_agent.spool_text(), (own_ / "LINUX1.data").string(),
                  "--name", "LINUX1", "--port-type", "cloud", "--printer", "Office", "--document",
                  "from-windows.pdf", "--trailer-file", sealed_on_windows.string()});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  ASSERT_TRUE(linux_agent.messages().WaitForCalls(1, kDeadline));
  linux_agent.StopBySwitch();
  EXPECT_EQ(linux_agent.WaitExit(), 0);

  const auto requests = service.JobRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(service.Uploads().size(), 2u);
  EXPECT_EQ(requests[0]["job_name"], "from-linux.pdf");
  EXPECT_EQ(requests[1]["job_name"], "from-windows.pdf");
}

// The archive reaches the service whole and readable, named after the document, and is gone
// from the spool directory; every job is confirmed with its name and submission time.
TEST_F(CloudPrintTest, JobsArePackedUploadedAndConfirmed) {
  FakeCloudService service(ServiceOptions());
  agent_.registry().SetDword("Feature1049", 3, "Printers\\Office");
  const auto trailer = Trailer(service.base_url());
  Start();

  const struct {
    std::string document;
    std::string entry;
  } cases[] = {
      {"report.pdf", "report.ps"},      {"a.b.c", "a.b.ps"},
      {"readme", "readme.ps"},          {".profile", ".profile.ps"},
      {"scans\\q3.pdf", "scans/q3.ps"},
  };
  std::map<std::string, std::string> data_of_archive;  // "JOBn.PRN.zip" -> print data
  std::map<std::string, std::string> entry_of_archive;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "JOB" + std::to_string(i + 1);
    const std::string data = PrintData(name);
    Submit(name, cases[i].document, data, trailer);
    data_of_archive[name + ".PRN.zip"] = data;
    entry_of_archive[name + ".PRN.zip"] = cases[i].entry;
  }
  ASSERT_TRUE(agent_.messages().WaitForCalls(std::size(cases), kDeadline));
  Stop();

  const auto requests = service.JobRequests();
  const auto uploads = service.Uploads();
  ASSERT_EQ(requests.size(), std::size(cases));
  ASSERT_EQ(uploads.size(), std::size(cases));
  std::vector<std::string> confirmed;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string file_name = requests[i]["file_name"];
    SCOPED_TRACE(file_name);
    ASSERT_EQ(data_of_archive.count(file_name), 1u);
    EXPECT_EQ(requests[i]["mime_type"], "application/zip");
    EXPECT_EQ(requests[i]["printer"], "Office");
    EXPECT_EQ(requests[i]["cloud_setting"], 3);
    // The service numbers its jobs in the order they were created.
    const auto& upload = uploads[i];
    EXPECT_EQ(upload.job_id, "job-" + std::to_string(i + 1));
    const auto archive = own_ / ("upload-" + file_name);
    WriteFile(archive, upload.bytes);
    const ZipContent zip = ReadZip(archive);
    ASSERT_TRUE(zip.readable) << zip.error;
    EXPECT_EQ(zip.names, std::vector<std::string>{entry_of_archive[file_name]});
    EXPECT_EQ(zip.method, 8);
    EXPECT_EQ(zip.flags, 0x800);
    EXPECT_TRUE(zip.bytes == data_of_archive[file_name]) << "entry differs from the print file";
    EXPECT_TRUE(UnzipTestPasses(archive));

    const std::string document = requests[i]["job_name"];
    const auto box = agent_.messages().Calls().at(i);
    EXPECT_EQ(box.caption, kConfirmationCaption);
    EXPECT_EQ(box.text, Confirmation(document));
    EXPECT_EQ(box.style, "0");
  }
  EXPECT_EQ(agent_.SpoolFiles(), std::vector<std::string>{});
  ExpectTokenNowhere();
}

// A service that does not take ZIP gets the print file itself under the entry name; no archive
// is ever made.
TEST_F(CloudPrintTest, ServiceWithoutZipGetsThePrintFileItself) {
  FakeCloudService service(ServiceOptions());
  service.OfferZip(false);
  const auto trailer = Trailer(service.base_url());
  Start();
  DirectoryCreations creations(agent_.spool_dir());

  const std::string data = PrintData("plain");
  Submit("PLAIN", "report.pdf", data, trailer);
  ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
  Stop();

  ASSERT_EQ(service.JobRequests().size(), 1u);
  EXPECT_EQ(service.JobRequests()[0]["file_name"], "report.ps");
  EXPECT_EQ(service.JobRequests()[0]["job_name"], "report.pdf");
  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_TRUE(service.Uploads()[0].bytes == data);
  EXPECT_EQ(agent_.messages().Calls()[0].text, Confirmation("report.pdf"));
  for (const std::string& created : creations.Names()) {
    EXPECT_EQ(created.find(".zip"), std::string::npos) << created;
  }
}

// A failed step shows the service's word where it has one, else the code of the step. An archive
// stays when the job was never created, and is gone before the box shows when the upload failed.
TEST_F(CloudPrintTest, FailedStepsShowSignInAlertOrCode) {
  // Under Wine a box cannot be held open (Wine starts the Linux message program without a process
  // handle to wait on): each box is looked at once it is recorded, while its job goes on.
  const bool hold = !UnderWine();
  MessageProgram& boxes = hold ? HoldBoxes() : agent_.messages();
  Start();

  const struct {
    const char* name;
    Step step;
    int status;
    std::string title, message, error_code;
    bool json;
    std::string caption, text;
    bool archive_stays;
  } cases[] = {
      {"creation: 401 and an alert", Step::kCreateJob, 401, "Signed out", "Session over", "", true,
       "Signed out", CloudAlertText(kCloudLoginRefused), true},
      {"creation: alert", Step::kCreateJob, 403, "Print quota", "No pages left.", "Q-17", true,
       "Print quota", CloudAlertText("No pages left. (Q-17)"), true},
      {"creation: neither", Step::kCreateJob, 500, "", "", "", true, kCloudTitle,
       CloudCodeText("0001"), true},
      {"upload: 401", Step::kUpload, 401, "", "", "", true, "", CloudAlertText(kCloudLoginRefused),
       false},
      {"upload: alert", Step::kUpload, 413, "Too large", "The file is too large.", "", true,
       "Too large", CloudAlertText("The file is too large."), false},
      {"upload: neither", Step::kUpload, 503, "", "Unavailable", "", false, kCloudTitle,
       CloudCodeText("0002"), false},
  };
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloudService service(ServiceOptions());
    service.FailStep(c.step, c.status, c.title, c.message, c.error_code, c.json);
    const std::string name = "FAIL" + std::to_string(++job);
    Submit(name, "report.pdf", PrintData(name), Trailer(service.base_url()));

    if (hold) {
      ASSERT_TRUE(boxes.WaitUntilShowing(kDeadline));
    } else {
      ASSERT_TRUE(boxes.WaitForCalls(static_cast<size_t>(job), kDeadline));
    }
    const auto calls = boxes.Calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(job));
    EXPECT_EQ(calls.back().caption, c.caption);
    EXPECT_EQ(calls.back().text, c.text);
    EXPECT_EQ(calls.back().style, "0");
    if (hold) {
      EXPECT_EQ(std::filesystem::exists(Spooled(name + ".PRN.zip")), c.archive_stays);
    }
    EXPECT_EQ(service.RequestCount(Step::kCreateJob), 1);
    EXPECT_EQ(service.RequestCount(Step::kUpload), c.step == Step::kUpload ? 1 : 0);

    if (hold) boxes.Dismiss();
    ASSERT_TRUE(WaitForFileGone(Spooled(name + ".TKT"), kDeadline));
    EXPECT_EQ(std::filesystem::exists(Spooled(name + ".PRN.zip")), c.archive_stays);
  }
  Stop();
  ExpectTokenNowhere();
}

// A token that cannot be opened fails with "0003" before anything is sent anywhere.
TEST_F(CloudPrintTest, TokenThatCannotBeRestoredReachesNoService) {
  FakeCloudService service(ServiceOptions());
  const auto sound = Trailer(service.base_url());
  const std::string sealed = ReadFile(sound);

  const auto other_key = own_ / "other.key";
  ASSERT_EQ(
      RunProgram({KvsplPath(), "seal-token", "--new-key", "--key", other_key.string()}).exit_code,
      0);
  std::string tampered = sealed;
  tampered[tampered.size() / 2] ^= 0x01;
  WriteFile(own_ / "tampered", tampered);
  WriteFile(own_ / "cut", sealed.substr(0, sealed.size() - 1));

  const struct {
    const char* name;
    std::filesystem::path trailer;
  } cases[] = {
      {"another machine's key", Trailer(service.base_url(), "", other_key)},
      {"one byte changed", own_ / "tampered"},
      {"cut short", own_ / "cut"},
      {"no trailer", {}},
  };
  Start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    Submit("TOKEN" + std::to_string(i + 1), "report.pdf", PrintData("token"), cases[i].trailer);
  }
  ASSERT_TRUE(agent_.messages().WaitForCalls(std::size(cases), kDeadline));
  Stop();

  for (const auto& box : agent_.messages().Calls()) {
    EXPECT_EQ(box.caption, kCloudTitle);
    EXPECT_EQ(box.text, CloudCodeText("0003"));
  }
  EXPECT_EQ(service.TotalRequests(), 0);
  EXPECT_EQ(agent_.SpoolFiles(), std::vector<std::string>{});
  ExpectTokenNowhere();
}

// One delivery at a time, the user's box included: the second job reaches the service only once
// the first one's confirmation is dismissed, and a job's files go only after its box closed.
TEST_F(CloudPrintTest, SecondJobWaitsUntilTheFirstConfirmationIsDismissed) {
  KVSPL_SKIP_UNDER_WINE(
      "Wine starts the Linux message program without a process handle, so a "
      "box cannot be held open");
  FakeCloudService service(ServiceOptions());
  const auto trailer = Trailer(service.base_url());
  MessageProgram& boxes = HoldBoxes();
  Start();

  Submit("FIRST", "first.pdf", PrintData("first"), trailer);
  Submit("SECOND", "second.pdf", PrintData("second"), trailer);

  ASSERT_TRUE(boxes.WaitUntilShowing(kDeadline));
  ASSERT_EQ(service.JobRequests().size(), 1u);
  const std::string first =
      service.JobRequests()[0]["job_name"] == "first.pdf" ? "FIRST" : "SECOND";
  const std::string second = first == "FIRST" ? "SECOND" : "FIRST";
  EXPECT_EQ(service.Uploads().size(), 1u);
  const auto until = std::chrono::steady_clock::now() + kStandStill;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(service.TotalRequests(), 3) << "the second job went ahead while the box was open";
    ASSERT_TRUE(std::filesystem::exists(Spooled(first + ".PRN")));
    ASSERT_TRUE(std::filesystem::exists(Spooled(first + ".TKT")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  boxes.Dismiss();
  EXPECT_TRUE(WaitForFileGone(Spooled(first + ".TKT"), kDeadline));
  EXPECT_FALSE(std::filesystem::exists(Spooled(first + ".PRN")));
  ASSERT_TRUE(boxes.WaitUntilShowing(kDeadline));
  ASSERT_EQ(service.JobRequests().size(), 2u);
  EXPECT_EQ(service.Uploads().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(Spooled(second + ".TKT")));

  boxes.Dismiss();
  EXPECT_TRUE(WaitForFileGone(Spooled(second + ".TKT"), kDeadline));
  Stop();
  const auto calls = boxes.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, Confirmation(first == "FIRST" ? "first.pdf" : "second.pdf"));
  EXPECT_EQ(calls[1].text, Confirmation(second == "FIRST" ? "first.pdf" : "second.pdf"));
}

// A primary URL where nothing listens: the job goes to the secondary.
TEST_F(CloudPrintTest, SecondaryUrlTakesOverWhenThePrimaryIsDown) {
  FakeCloudService service(ServiceOptions());
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/cloud";
  const auto trailer = Trailer(down, service.base_url());
  Start();

  const std::string data = PrintData("failover");
  Submit("FAILOVER", "report.pdf", data, trailer);
  ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
  Stop();

  EXPECT_EQ(agent_.messages().Calls()[0].text, Confirmation("report.pdf"));
  ASSERT_EQ(service.Uploads().size(), 1u);
  const auto archive = own_ / "failover.zip";
  WriteFile(archive, service.Uploads()[0].bytes);
  EXPECT_TRUE(ReadZip(archive).bytes == data);
}

// The driver still appends when the job starts: nothing goes out until it has let go, and then
// the whole file goes, packed.
TEST_F(CloudPrintTest, PrintFileStillBeingWrittenIsUploadedWhole) {
  KVSPL_SKIP_UNDER_WINE(
      "a Linux writer's open print file is invisible to Wine's share-mode probe, and /proc shows "
      "no Windows handles");
  FakeCloudService service(ServiceOptions());
  const auto trailer = Trailer(service.base_url());
  Start();

  const std::string parts[] = {PrintData("burst one", 3000), PrintData("burst two", 70000),
                               "(burst three) show\nshowpage\n%%EOF\n"};
  WriterProcess driver(Spooled("GROW.PRN"));
  driver.Append(parts[0]);
  const ProgramResult ticket =
      RunProgram({KvsplPath(), "submit", agent_.spool_text(), "--no-print-file", "--name", "GROW",
                  "--port-type", "cloud", "--printer", "Office", "--document", "growing.pdf",
                  "--trailer-file", trailer.string()});
  ASSERT_EQ(ticket.exit_code, 0) << ticket.err;

  // The job looks at the print file while it waits for the driver.
  WaitForAnOpen(Spooled("GROW.PRN"), seconds(30));
  driver.Append(parts[1]);
  WaitForAnOpen(Spooled("GROW.PRN"), seconds(30));
  EXPECT_EQ(service.TotalRequests(), 0) << "nothing goes out while the driver writes";
  driver.AppendAndClose(parts[2]);

  ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
  Stop();
  EXPECT_EQ(agent_.messages().Calls()[0].text, Confirmation("growing.pdf"));
  ASSERT_EQ(service.JobRequests().size(), 1u);
  EXPECT_EQ(service.JobRequests()[0]["file_name"], "GROW.PRN.zip");
  ASSERT_EQ(service.Uploads().size(), 1u);
  const auto archive = own_ / "grow.zip";
  WriteFile(archive, service.Uploads()[0].bytes);
  const ZipContent zip = ReadZip(archive);
  ASSERT_TRUE(zip.readable) << zip.error;
  EXPECT_EQ(zip.names, std::vector<std::string>{"growing.ps"});
  EXPECT_TRUE(zip.bytes == parts[0] + parts[1] + parts[2]) << "the upload is cut short";
}

// A printer whose language reads right to left gets right-to-left boxes: failures and the
// confirmation alike.
TEST_F(CloudPrintTest, RightToLeftPrinterGetsRightToLeftBoxes) {
  FakeCloudService service(ServiceOptions());
  agent_.registry().SetText("Language", "he-IL", "Printers\\Tel Aviv");
  const auto trailer = Trailer(service.base_url());
  Start();

  Submit("RTL1", "report.pdf", PrintData("rtl"), trailer, "Tel Aviv");
  ASSERT_TRUE(agent_.messages().WaitForCalls(1, kDeadline));
  Submit("RTL2", "report.pdf", PrintData("rtl"), {}, "Tel Aviv");
  ASSERT_TRUE(agent_.messages().WaitForCalls(2, kDeadline));
  Stop();

  const auto calls = agent_.messages().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].text.find("report.pdf"), std::string::npos) << "the confirmation";
  EXPECT_NE(calls[1].text.find("0003"), std::string::npos) << "the failure";
  for (const auto& box : calls) {
    EXPECT_EQ(box.style, "1048576") << box.text;
    EXPECT_EQ(box.caption.find(kCloudTitle), std::string::npos) << "a Hebrew caption";
  }
}

}  // namespace
}  // namespace kvspl::test
