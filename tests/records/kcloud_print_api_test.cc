#include "records/kcloud_print_api.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kvcoms/machine_key.h"
#include "platform/http_exchange.h"
#include "platform/service_url.h"
#include "support/fake_cloud_service.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

using Step = FakeCloudService::Step;

ByteBuffer Buffer(const std::vector<uint8_t>& bytes) {
  ByteBuffer buffer;
  buffer.setWithLpbyte(bytes.data(), bytes.size());
  return buffer;
}

class CloudClientTest : public ::testing::Test {
 protected:
  // A trailer for `primary` (and `secondary`) with the token the services accept.
  ByteBuffer Trailer(const std::string& primary, const std::string& secondary = "",
                     const std::string& token = "test-token-0123456789") {
    return Buffer(SealedTrailer(key_file_, primary, secondary, token));
  }

  // An API object signed in to `primary` (and `secondary`).
  std::unique_ptr<KCloudPrintAPI> SignedIn(const std::string& primary,
                                           const std::string& secondary = "") {
    auto api = std::make_unique<KCloudPrintAPI>(CKString(u"Office Printer"), 7u);
    EXPECT_TRUE(api->RestoreEncryptedUserTokenData(Trailer(primary, secondary), false));
    return api;
  }

  std::filesystem::path PrintFile(const std::string& content, const std::string& name = "J.PRN") {
    WriteFile(dir_ / name, content);
    return dir_ / name;
  }

  TempDir dir_;
  std::filesystem::path key_file_ = dir_ / "cloud.key";
  ScopedEnv key_env_{"KVSPL_CLOUD_KEY", key_file_.string()};
};

TEST_F(CloudClientTest, WholeJobReachesTheService) {
  ScopedTimeZone utc("UTC");
  FakeCloudService service;
  service.SetJobAnswer({{"confirmation_pin", "4711"}, {"job_client", "web"}});
  auto api = SignedIn(service.base_url());

  EXPECT_TRUE(api->IsMimeTypeSupported(u"zip"));
  for (const char16_t* same : {u"ZIP", u".zip", u"application/zip", u"ps", u"pdf"}) {
    EXPECT_TRUE(api->IsMimeTypeSupported(same)) << CKString(same).ToUtf8();
  }
  for (const char16_t* other : {u"xps", u"docx", u"", u"."}) {
    EXPECT_FALSE(api->IsMimeTypeSupported(other)) << CKString(other).ToUtf8();
  }
  EXPECT_EQ(service.RequestCount(Step::kMimeTypes), 1);  // the list is asked for once

  const std::string content = "PK\x03\x04 pretend archive " + std::string(100000, 'z');
  const auto archive = PrintFile(content, "J.PRN.zip");
  ASSERT_TRUE(api->CreateJob(Path(archive), u"report.pdf"));
  ASSERT_TRUE(api->SendJob(Path(archive)));

  const auto jobs = service.JobRequests();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["file_name"], "J.PRN.zip");  // never the local folder
  EXPECT_EQ(jobs[0]["job_name"], "report.pdf");
  EXPECT_EQ(jobs[0]["mime_type"], "application/zip");
  EXPECT_EQ(jobs[0]["printer"], "Office Printer");
  EXPECT_EQ(jobs[0]["cloud_setting"], 7);
  const auto uploads = service.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].job_id, "job-1");
  EXPECT_EQ(uploads[0].content_type, "application/zip");
  EXPECT_EQ(uploads[0].bytes, content);
  for (const auto& header : service.AuthorizationHeaders()) {
    EXPECT_EQ(header, "Bearer test-token-0123456789");
  }
  EXPECT_EQ(service.AuthorizationHeaders().size(), 3u);

  EXPECT_EQ(api->GetJobName().ToUtf8(), "report.pdf");
  EXPECT_EQ(api->GetJobSubmissionTime().ToUtf8(), "2021-3-4 8:04:09 AM");
  EXPECT_EQ(api->GetHttpStatus(), 200u);
  EXPECT_FALSE(api->GetKCloudAPIResponse().HaveAlertMessage());
}

TEST_F(CloudClientTest, UnpackedFileWhenTheServiceTakesNoZip) {
  FakeCloudService service;
  service.OfferZip(false);
  auto api = SignedIn(service.base_url());
  EXPECT_FALSE(api->IsMimeTypeSupported(u"zip"));
  const auto print_file = PrintFile("%!PS-Adobe-3.0\nshowpage\n");
  ASSERT_TRUE(api->CreateJob(u"report.ps", u"report.pdf"));
  ASSERT_TRUE(api->SendJob(Path(print_file)));
  EXPECT_EQ(service.JobRequests().at(0)["file_name"], "report.ps");
  EXPECT_EQ(service.JobRequests().at(0)["mime_type"], "application/postscript");
  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].content_type, "application/postscript");
  EXPECT_EQ(service.Uploads()[0].bytes, ReadFile(print_file));
}

TEST_F(CloudClientTest, LoopbackHttpNeverGoesThroughAProxy) {
  FakeCloudService service;
  // A proxy would see the token in the clear; this one would not even answer.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  ScopedEnv http_proxy("http_proxy", proxy);
  ScopedEnv all_proxy("ALL_PROXY", proxy);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  auto api = SignedIn(service.base_url());
  EXPECT_TRUE(api->IsMimeTypeSupported(u"zip"));
  EXPECT_EQ(service.RequestCount(Step::kMimeTypes), 1);
}

TEST_F(CloudClientTest, StepsOutOfOrderFailWithoutAnExchange) {
  FakeCloudService service;
  const auto print_file = PrintFile("data");
  {
    KCloudPrintAPI api(u"P", 0);  // never signed in
    EXPECT_FALSE(api.IsMimeTypeSupported(u"zip"));
    EXPECT_FALSE(api.CreateJob(u"a.ps", u"a"));
    EXPECT_FALSE(api.SendJob(Path(print_file)));
    EXPECT_TRUE(api.GetJobName().IsEmpty());
  }
  {
    auto api = SignedIn(service.base_url());
    EXPECT_FALSE(api->SendJob(Path(print_file)));  // no job yet
    ASSERT_TRUE(api->CreateJob(u"a.ps", u"a"));
    EXPECT_TRUE(api->GetJobName().IsEmpty());  // not sent yet
    EXPECT_TRUE(api->GetJobSubmissionTime().IsEmpty());
    EXPECT_FALSE(api->CreateJob(u"b.ps", u"b"));  // one job per object
    ASSERT_TRUE(api->SendJob(Path(print_file)));
    EXPECT_FALSE(api->SendJob(Path(print_file)));  // sent once
  }
  {
    service.FailStep(Step::kCreateJob, 400);
    auto api = SignedIn(service.base_url());
    EXPECT_FALSE(api->CreateJob(u"a.ps", u"a"));
    const int before = service.TotalRequests();
    EXPECT_FALSE(api->SendJob(Path(print_file)));  // the failed job has nothing to send to
    EXPECT_EQ(service.TotalRequests(), before);
  }
  EXPECT_EQ(service.Uploads().size(), 1u);
}

TEST_F(CloudClientTest, FailureAnswersFillStatusAndAlert) {
  struct Case {
    const char* what;
    Step step;
    int status;
    std::string title, message, code;
    bool json;
    bool has_alert;
    std::string formatted;
  } cases[] = {
      {"alert on creation", Step::kCreateJob, 402, "Quota", "  No pages left.\r\n", "Q1", true,
       true, "No pages left. (Q1)"},
      {"alert without code", Step::kUpload, 413, "Too large", "The file is too large.", "", true,
       true, "The file is too large."},
      {"refused sign-in with alert", Step::kCreateJob, 401, "Sign in", "Expired.", "", true, true,
       "Expired."},
      {"refused sign-in, no alert", Step::kUpload, 401, "", "", "", true, false, ""},
      {"title only", Step::kCreateJob, 409, "Conflict", "", "", true, false, ""},
      {"not JSON", Step::kCreateJob, 403, "", "Forbidden", "", false, false, ""},
      {"server error", Step::kUpload, 500, "Down", "Try later.", "E500", true, true,
       "Try later. (E500)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCloudService service;
    service.FailStep(c.step, c.status, c.title, c.message, c.code, c.json);
    auto api = SignedIn(service.base_url());
    EXPECT_TRUE(api->IsMimeTypeSupported(u"zip"));
    const bool created = api->CreateJob(u"a.ps", u"doc");
    EXPECT_EQ(created, c.step != Step::kCreateJob);
    if (created) {
      EXPECT_FALSE(api->SendJob(Path(PrintFile("data"))));
    }
    EXPECT_EQ(api->GetHttpStatus(), static_cast<uint32_t>(c.status));
    KCloudAPIResponse response = api->GetKCloudAPIResponse();  // as the alert copies it
    EXPECT_EQ(response.HaveAlertMessage(), c.has_alert);
    if (c.has_alert) {
      EXPECT_EQ(response.GetAlertTitle().ToUtf8(), c.title);
      EXPECT_EQ(response.GetAlertMessage().ToUtf8(), c.formatted);
    }
    EXPECT_EQ(response.signInRequired, c.status == 401);
  }
}

TEST_F(CloudClientTest, TokenTheServiceDoesNotKnowGets401) {
  FakeCloudService service;
  KCloudPrintAPI api(u"P", 0);
  ASSERT_TRUE(api.RestoreEncryptedUserTokenData(
      Trailer(service.base_url(), "", "someone-elses-token"), false));
  EXPECT_FALSE(api.IsMimeTypeSupported(u"zip"));
  EXPECT_EQ(api.GetHttpStatus(), 401u);
  EXPECT_FALSE(api.CreateJob(u"a.ps", u"a"));
  EXPECT_EQ(api.GetHttpStatus(), 401u);
  EXPECT_EQ(service.AuthorizationHeaders().back(), "Bearer someone-elses-token");
}

TEST_F(CloudClientTest, SecondaryServesWhenThePrimaryCannot) {
  struct Case {
    const char* what;
    int primary_status;  // 0: nothing listens on the primary's port
    bool fails_over;
  } cases[] = {
      {"primary down", 0, true},           {"primary answers 503", 503, true},
      {"primary answers 500", 500, true},  {"primary answers 404", 404, false},
      {"primary answers 401", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCloudService primary, secondary;
    std::string primary_url = primary.base_url();
    if (c.primary_status == 0) {
      primary_url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/cloud";
    } else {
      primary.FailStep(Step::kMimeTypes, c.primary_status);
      primary.FailStep(Step::kCreateJob, c.primary_status);
    }
    auto api = SignedIn(primary_url, secondary.base_url());
    EXPECT_EQ(api->IsMimeTypeSupported(u"zip"), c.fails_over);
    EXPECT_EQ(api->CreateJob(u"a.ps", u"a"), c.fails_over);
    if (c.fails_over) {
      EXPECT_TRUE(api->SendJob(Path(PrintFile("data"))));
      EXPECT_EQ(secondary.RequestCount(Step::kMimeTypes), 1);
      EXPECT_EQ(secondary.Uploads().size(), 1u);  // the job lives where it was created
      // Once the primary failed, the rest of the job goes straight to the secondary.
      EXPECT_EQ(primary.RequestCount(Step::kCreateJob), 0);
      EXPECT_EQ(primary.RequestCount(Step::kUpload), 0);
    } else {
      EXPECT_EQ(secondary.TotalRequests(), 0);
      EXPECT_EQ(api->GetHttpStatus(), static_cast<uint32_t>(c.primary_status));
    }
  }
}

TEST_F(CloudClientTest, NoServerReachableLeavesStatusZero) {
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
  auto api = SignedIn(down, "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()));
  EXPECT_FALSE(api->IsMimeTypeSupported(u"zip"));
  EXPECT_FALSE(api->CreateJob(u"a.ps", u"a"));
  EXPECT_EQ(api->GetHttpStatus(), 0u);
  EXPECT_FALSE(api->GetKCloudAPIResponse().HaveAlertMessage());
  EXPECT_FALSE(api->GetKCloudAPIResponse().succeeded);
}

TEST_F(CloudClientTest, TokensThatAreNotRestored) {
  FakeCloudService service;
  const ByteBuffer good = Trailer(service.base_url());
  KCloudPrintAPI api(u"P", 0);
  EXPECT_TRUE(api.RestoreEncryptedUserTokenData(good, false));

  EXPECT_FALSE(api.RestoreEncryptedUserTokenData(ByteBuffer(), false));
  EXPECT_FALSE(api.IsMimeTypeSupported(u"zip"));  // a failed restore signs the object out
  std::vector<uint8_t> tampered(good.data(), good.data() + good.size());
  tampered[tampered.size() / 2] ^= 0x20;
  EXPECT_FALSE(api.RestoreEncryptedUserTokenData(Buffer(tampered), false));
  {
    ScopedEnv other_key("KVSPL_CLOUD_KEY", (dir_ / "other.key").string());
    ASSERT_TRUE(CreateMachineKey(Path(dir_ / "other.key")));
    EXPECT_FALSE(api.RestoreEncryptedUserTokenData(good, false));
  }
  {
    ScopedEnv missing_key("KVSPL_CLOUD_KEY", (dir_ / "missing.key").string());
    EXPECT_FALSE(api.RestoreEncryptedUserTokenData(good, false));
  }
  EXPECT_EQ(service.TotalRequests(), 0);
}

TEST_F(CloudClientTest, PlainHttpOffThisMachineIsRefusedBeforeAnyConnection) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address off loopback";
  FakeCloudService::Options options;
  options.any_address = true;  // reachable on `address` too
  FakeCloudService service(options);
  const std::string off_loopback =
      "http://" + address + ":" + std::to_string(service.port()) + "/cloud";
  KCloudPrintAPI api(u"P", 0);
  EXPECT_FALSE(api.RestoreEncryptedUserTokenData(Trailer(off_loopback), false));
  EXPECT_FALSE(api.RestoreEncryptedUserTokenData(Trailer(service.base_url(), off_loopback), false));
  EXPECT_FALSE(api.IsMimeTypeSupported(u"zip"));
  EXPECT_EQ(service.TotalRequests(), 0);
  EXPECT_EQ(api.GetHttpStatus(), 0u);
}

TEST_F(CloudClientTest, HttpsPeerMustBeTrusted) {
  FakeCloudService::Options options;
  options.https = true;
  FakeCloudService service(options);
  {
    ScopedEnv no_extra_trust("KVSPL_CLOUD_CA_FILE", std::nullopt);
    auto api = SignedIn(service.base_url());
    EXPECT_FALSE(api->IsMimeTypeSupported(u"zip"));
    EXPECT_FALSE(api->CreateJob(u"a.ps", u"a"));
    EXPECT_EQ(api->GetHttpStatus(), 0u);
    EXPECT_EQ(service.TotalRequests(), 0);  // the handshake failed: nothing was asked
  }
  {
    // Trusting the service's certificate explicitly makes the same service usable.
    ScopedEnv trust("KVSPL_CLOUD_CA_FILE", service.certificate_file().string());
    auto api = SignedIn(service.base_url());
    EXPECT_TRUE(api->IsMimeTypeSupported(u"zip"));
    ASSERT_TRUE(api->CreateJob(u"a.ps", u"a"));
    EXPECT_TRUE(api->SendJob(Path(PrintFile("secure data"))));
    EXPECT_EQ(service.Uploads().at(0).bytes, "secure data");
  }
}

long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ThreadSanitizer (GCC marks it with __SANITIZE_THREAD__; the tsan preset builds with GCC) adds
// shadow memory for the buffers both threads touch, and per-thread caches: a fixed amount on top,
// about 20 MiB past 64 here, the same for a 2 GiB file as for 1 GiB.
#if defined(__SANITIZE_THREAD__)
constexpr long kUploadGrowthBoundMiB = 160;
#else
constexpr long kUploadGrowthBoundMiB = 64;
#endif

TEST_F(CloudClientTest, UploadIsStreamedFromDisk) {
  FakeCloudService service;
  auto api = SignedIn(service.base_url());
  ASSERT_TRUE(api->CreateJob(u"big.ps", u"big"));

  // 1 GiB: a little data, then a hole that reads as zeros.
  constexpr off_t kSize = off_t{1} << 30;
  const auto big = dir_ / "big.PRN";
  const std::string head = "%!PS big job\n";
  WriteFile(big, head);
  ASSERT_EQ(truncate(big.c_str(), kSize), 0);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(head.data()), head.size());
  const std::string zeros(1 << 20, '\0');
  for (off_t done = head.size(); done < kSize;) {
    const size_t chunk = std::min<off_t>(zeros.size(), kSize - done);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), chunk);
    done += chunk;
  }

  // Peak memory from here on (writing 5 to clear_refs resets the high-water mark).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = PeakResidentKiB();
  ASSERT_TRUE(api->SendJob(Path(big)));
  const long growth_mib = (PeakResidentKiB() - before) / 1024;

  ASSERT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].size, static_cast<uint64_t>(kSize));
  EXPECT_EQ(service.Uploads()[0].crc32, static_cast<uint32_t>(crc));
  // Client and service together: a few buffers, far from the file's 1024 MiB.
  EXPECT_LT(growth_mib, kUploadGrowthBoundMiB) << "peak memory grew by " << growth_mib << " MiB";
}

TEST(ServiceUrlTest, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://print.example.com", true},
      {"https://print.example.com:8443/api/", true},
      {"http://127.0.0.1:8080/cloud", true},
      {"http://127.1.2.3", true},
      {"http://localhost:1234", true},
      {"http://[::1]:80/x", true},
      {"HTTPS://PRINT.EXAMPLE.COM", true},
      {"http://print.example.com", false},
      {"http://10.0.0.1", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://print.example.com", false},
      {"https://print.example.com/?a=b", false},
      {"https://print.example.com/#top", false},
      {"https://user:secret@print.example.com", false},
      {"https://user@print.example.com", false},
      {"print.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAcceptableServiceUrl(c.url), c.accepted) << c.url;
  }
}

}  // namespace
}  // namespace kvspl::test
