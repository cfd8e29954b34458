/*
 * Answers a small cloud print protocol over a real HTTP or HTTPS listener and records what clients
 * send, so a test sets the answers first and inspects the records afterwards. The constructor
 * registers one handler per step, binds a port and gives the accept loop to a thread; the
 * destructor stops that loop and joins it. Handlers run on server threads while the test calls
 * setters and getters, so the answers, counters and records they share are guarded by one mutex.
 * The free functions at the end seal a token and find ports or addresses for connection tests.
 */
#include "support/fake_cloud_service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "kvcoms/machine_key.h"
#include "kvcoms/token_seal.h"

namespace kvspl::test {
namespace {

constexpr const char* kBasePath = "/cloud";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate for localhost and 127.0.0.1, valid for a day.
std::pair<std::unique_ptr<X509, X509Free>, std::unique_ptr<EVP_PKEY, KeyFree>> MakeCertificate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  // X.509 versions are encoded from zero: 2 means version 3, the one that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The validity starts 3600 seconds in the past, so a client whose clock lags a little does not
  // find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which together with CA:TRUE lets a client load this one
  // certificate as its own trust anchor.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension built here still belongs to this loop and is
    // freed on the next line.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, so 0 means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the test certificate");
  }
  return {std::move(cert), std::move(key)};
}

nlohmann::json MimeType(const char* id, const char* value, const char* extension) {
  return {{"id", id}, {"value", value}, {"file_extension", extension}, {"supported", true}};
}

}  // namespace

FakeCloudService::FakeCloudService() : FakeCloudService(Options{}) {}

FakeCloudService::FakeCloudService(const Options& options) : options_(options) {
  if (options_.https) {
    auto [cert, key] = MakeCertificate();
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string and holds
    // the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kvspl-cert-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    certificate_dir_ = pattern;
    certificate_file_ = certificate_dir_ / "service.pem";
    FILE* pem = std::fopen(certificate_file_.c_str(), "w");
    if (pem == nullptr) throw std::runtime_error("cannot write the test certificate");
    // Just the certificate goes to disk, for clients to trust; the private key stays in memory.
    PEM_write_X509(pem, cert.get());
    std::fclose(pem);
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *server_;
  const std::string base = kBasePath;

  server.Get(base + "/v1/mime-types", [this](const httplib::Request& request,
                                             httplib::Response& response) {
    // Authorized() runs before anything else, so refused requests are counted and their headers
    // kept too. It locks mutex_ itself, so no handler may hold the lock when calling it.
    if (!Authorized(request.get_header_value("Authorization"), Step::kMimeTypes)) {
      response.status = 401;
      return;
    }
    Failure failure;
    if (Failing(Step::kMimeTypes, &failure)) {
      response.status = failure.status;
      response.set_content(failure.body, failure.content_type.c_str());
      return;
    }
    nlohmann::json types = nlohmann::json::array(
        {MimeType("1", "application/postscript", "ps"), MimeType("2", "application/pdf", "pdf")});
    {
      std::lock_guard lock(mutex_);
      if (offer_zip_) types.push_back(MimeType("3", "application/zip", "zip"));
    }
    // This entry is listed but marked unsupported, so a test can tell whether a client honours the
    // flag or looks at the type alone.
    nlohmann::json unsupported = MimeType("4", "application/vnd.ms-xpsdocument", "xps");
    unsupported["supported"] = false;
    types.push_back(unsupported);
    response.set_content(nlohmann::json{{"mime_types", types}}.dump(), "application/json");
  });

  server.Post(base + "/v1/jobs",
              [this](const httplib::Request& request, httplib::Response& response) {
                if (!Authorized(request.get_header_value("Authorization"), Step::kCreateJob)) {
                  response.status = 401;
                  return;
                }
                // With exceptions turned off, a malformed body becomes a discarded value instead
                // of a throw. It is still recorded, and is_object() below is then false.
                const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
                // The lock is held to the end of the handler, so failures_ is searched directly:
                // calling Failing() here would lock the same non-recursive mutex twice.
                std::lock_guard lock(mutex_);
                // Recorded before the failure check, so a creation told to fail still shows up in
                // JobRequests(). A failed upload, in contrast, is not added to uploads_.
                job_requests_.push_back(body);
                if (auto it = failures_.find(Step::kCreateJob); it != failures_.end()) {
                  response.status = it->second.status;
                  response.set_content(it->second.body, it->second.content_type.c_str());
                  return;
                }
                // The defaults go into a copy, so they do not stick to job_answer_. Without a
                // configured id, the first answer gets "job-1" and the next "job-2"; a configured
                // id leaves the counter alone.
                nlohmann::json job = job_answer_;
                if (!job.contains("id")) job["id"] = "job-" + std::to_string(next_job_++);
                if (!job.contains("name") && body.is_object() && body.contains("job_name")) {
                  job["name"] = body["job_name"];
                }
                if (!job.contains("submission_time"))
                  job["submission_time"] = "2021-03-04T08:04:09Z";
                response.status = 201;
                response.set_content(nlohmann::json{{"job", job}}.dump(), "application/json");
              });

  // The capture group takes one path segment: a PUT to /cloud/v1/jobs/job-1/file gives job_id
  // "job-1". The content reader hands over the body in chunks, so a large file need not be held in
  // memory.
  server.Put(base + R"(/v1/jobs/([^/]+)/file)",
             [this](const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& content_reader) {
               Upload upload;
               upload.job_id = request.matches[1];
               upload.content_type = request.get_header_value("Content-Type");
               uLong crc = crc32(0L, Z_NULL, 0);
               content_reader([&](const char* data, size_t length) {
                 crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length));
                 // A chunk is kept only while the total stays within 16 MiB (16777216 bytes).
                 // After one chunk is skipped, size is already past the limit, so no later chunk
                 // can be appended and leave a gap.
                 if (upload.size + length <= kKeptUploadBytes) upload.bytes.append(data, length);
                 upload.size += length;
                 return true;
               });
               upload.crc32 = static_cast<uint32_t>(crc);
               // Drops the prefix gathered before the limit was passed, so bytes holds either the
               // whole file or nothing. The size and CRC-32 still cover the full upload.
               if (upload.size > kKeptUploadBytes) upload.bytes.clear();
               // Checked only after the body has been read, so a client can finish sending and
               // then read the 401 or the configured failure, rather than have its write cut off.
               if (!Authorized(request.get_header_value("Authorization"), Step::kUpload)) {
                 response.status = 401;
                 return;
               }
               Failure failure;
               if (Failing(Step::kUpload, &failure)) {
                 response.status = failure.status;
                 response.set_content(failure.body, failure.content_type.c_str());
                 return;
               }
               std::lock_guard lock(mutex_);
               uploads_.push_back(upload);
               response.status = 200;
               response.set_content(
                   nlohmann::json{{"job", {{"id", upload.job_id}, {"status", "queued"}}}}.dump(),
                   "application/json");
             });

  // The port is bound before the thread starts, so port() and base_url() are valid as soon as the
  // constructor returns.
  port_ = server.bind_to_any_port(options_.any_address ? "0.0.0.0" : "127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake cloud service cannot listen");
  // The captured reference names the heap object owned by server_, not a local of this
  // constructor, so it stays valid until the destructor has joined the thread.
  thread_ = std::thread([&server] { server.listen_after_bind(); });
}

FakeCloudService::~FakeCloudService() {
  // stop() only works once the accept loop runs; it starts at once, but wait for it generously.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  thread_.join();
  if (!certificate_dir_.empty()) {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(certificate_dir_, ignored);
  }
}

std::string FakeCloudService::base_url() const {
  return std::string(options_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         kBasePath;
}

// A failure stays set for the life of the object; a later call for the same step replaces it. In
// JSON mode any non-empty text produces an alert, and three empty ones give the body "{}". In HTML
// mode only the message is used.
void FakeCloudService::FailStep(Step step, int status, const std::string& title,
                                const std::string& message, const std::string& error_code,
                                bool json) {
  Failure failure;
  failure.status = status;
  if (!json) {
    failure.body = "<html><body>" + message + "</body></html>";
    failure.content_type = "text/html";
  } else {
    nlohmann::json body = nlohmann::json::object();
    if (!title.empty() || !message.empty() || !error_code.empty()) {
      body["alert"] = {{"title", title}, {"message", message}, {"error_code", error_code}};
    }
    failure.body = body.dump();
    failure.content_type = "application/json";
  }
  std::lock_guard lock(mutex_);
  failures_[step] = failure;
}

void FakeCloudService::OfferZip(bool offer) {
  std::lock_guard lock(mutex_);
  offer_zip_ = offer;
}

void FakeCloudService::SetJobAnswer(const nlohmann::json& job) {
  std::lock_guard lock(mutex_);
  job_answer_ = job;
}

// Counts and records first, then compares the whole header exactly, so "bearer" in lower case is
// refused. A request without the header is recorded as an empty string.
bool FakeCloudService::Authorized(const std::string& header, Step step) {
  std::lock_guard lock(mutex_);
  ++counts_[step];
  authorizations_.push_back(header);
  return header == "Bearer " + options_.accepted_token;
}

// Copies the failure out under the lock, so the caller can build its response without holding it.
bool FakeCloudService::Failing(Step step, Failure* failure) {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find(step);
  if (it == failures_.end()) return false;
  *failure = it->second;
  return true;
}

int FakeCloudService::RequestCount(Step step) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(step);
  return it == counts_.end() ? 0 : it->second;
}

int FakeCloudService::TotalRequests() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& [step, count] : counts_) total += count;
  return total;
}

// Like the other record getters, returns a copy made under the lock, so a test can examine it
// while requests still arrive.
std::vector<nlohmann::json> FakeCloudService::JobRequests() const {
  std::lock_guard lock(mutex_);
  return job_requests_;
}

std::vector<FakeCloudService::Upload> FakeCloudService::Uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<std::string> FakeCloudService::AuthorizationHeaders() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<uint8_t> SealedTrailer(const std::filesystem::path& key_file,
                                   const std::string& primary_url, const std::string& secondary_url,
                                   const std::string& token) {
  const CKString key_path = CKString::FromUtf8(key_file.string());
  // An existing key file is reused, so several trailers sealed with the same path share one
  // machine key.
  if (!std::filesystem::exists(key_file) && !CreateMachineKey(key_path)) {
    throw std::runtime_error("cannot create the machine key " + key_file.string());
  }
  UserTokenFields fields;
  fields.primary_url = primary_url;
  fields.secondary_url = secondary_url;
  fields.creation_time = "2021-03-04T08:00:00Z";
  fields.expiration_time = "2031-03-04T08:00:00Z";
  fields.token = SecretBytes(token.data(), token.size());
  std::vector<uint8_t> sealed;
  if (!SealUserToken(ReadMachineKey(key_path), fields, &sealed)) {
    throw std::runtime_error("cannot seal the test token");
  }
  return sealed;
}

int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the initialiser, which makes the kernel choose a free one;
  // getsockname then reads back the choice.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);  // never listened: connecting is refused at once
  return ntohs(address.sin_port);
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string result;
  for (ifaddrs* entry = list; entry != nullptr && result.empty(); entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) result = text;
  }
  freeifaddrs(list);
  return result;
}

}  // namespace kvspl::test
