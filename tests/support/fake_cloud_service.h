// FakeCloudService: a small cloud print service on this machine that speaks the protocol of
// docs/cloud-protocol.md, for tests of the cloud client and of the agent's cloud transport.
//
// It answers the three steps (mime types, job creation, upload), keeps what it receives (the
// job requests, the uploaded files' size, CRC-32 and, up to a limit, bytes; the Authorization
// headers), counts the requests of each step, and can be told to fail a step with a status and an
// alert. Requests whose bearer token is not the accepted one get 401. It serves http on
// 127.0.0.1 by default, or https with a self-signed certificate made at start (its PEM file is
// then `certificate_file()`), or listens on every address (for tests that must show a request
// never leaves).

#ifndef KVSPL_TESTS_SUPPORT_FAKE_CLOUD_SERVICE_H_
#define KVSPL_TESTS_SUPPORT_FAKE_CLOUD_SERVICE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kvspl::test {

class FakeCloudService {
 public:
  enum class Step { kMimeTypes, kCreateJob, kUpload };

  struct Options {
    bool https = false;
    bool any_address = false;  // listen on 0.0.0.0 instead of 127.0.0.1
    std::string accepted_token = "test-token-0123456789";
  };

  struct Upload {
    std::string job_id;
    std::string content_type;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    std::string bytes;  // the whole file when it is at most kKeptUploadBytes
  };
  static constexpr uint64_t kKeptUploadBytes = 16 << 20;

  FakeCloudService();
  explicit FakeCloudService(const Options& options);
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // The service's base URL, e.g. "http://127.0.0.1:40123/cloud".
  std::string base_url() const;
  int port() const { return port_; }
  // The PEM file of the self-signed certificate (https only).
  const std::filesystem::path& certificate_file() const { return certificate_file_; }
  const std::string& accepted_token() const { return options_.accepted_token; }

  // From now on `step` answers `status`, with an alert when title or message is given (a body of
  // plain text, not JSON, when `json` is false).
  void FailStep(Step step, int status, const std::string& title = "",
                const std::string& message = "", const std::string& error_code = "",
                bool json = true);
  // Whether the mime-type list offers "zip" (it always offers "ps" and "pdf").
  void OfferZip(bool offer);
  // The "job" object the creation answers with; "id" and "name" are filled in when missing.
  void SetJobAnswer(const nlohmann::json& job);

  int RequestCount(Step step) const;
  int TotalRequests() const;
  std::vector<nlohmann::json> JobRequests() const;
  std::vector<Upload> Uploads() const;
  std::vector<std::string> AuthorizationHeaders() const;

 private:
  struct Failure {
    int status = 0;
    std::string body;
    std::string content_type;
  };
  bool Authorized(const std::string& header, Step step);
  bool Failing(Step step, Failure* failure);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::filesystem::path certificate_dir_;
  std::filesystem::path certificate_file_;

  mutable std::mutex mutex_;
  std::map<Step, Failure> failures_;
  std::map<Step, int> counts_;
  bool offer_zip_ = true;
  nlohmann::json job_answer_ = nlohmann::json::object();
  std::vector<nlohmann::json> job_requests_;
  std::vector<Upload> uploads_;
  std::vector<std::string> authorizations_;
  int next_job_ = 1;
};

// A ticket trailer sealed under the machine key at `key_file` (created first when it does not
// exist), carrying the given URLs and token data: what `kvspl seal-token` writes.
std::vector<uint8_t> SealedTrailer(const std::filesystem::path& key_file,
                                   const std::string& primary_url, const std::string& secondary_url,
                                   const std::string& token);

// A port on 127.0.0.1 on which nothing listens (bound, then closed again).
int ClosedLoopbackPort();

// An IPv4 address of this machine that is not a loopback address, or empty when it has none.
std::string NonLoopbackAddress();

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_FAKE_CLOUD_SERVICE_H_
