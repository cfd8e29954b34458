/*
 * Carries out one HTTP exchange with libcurl and blocks the caller until it ends.
 * PerformHttpRequest refuses an address ParseServiceUrl does not accept before it makes a handle,
 * then sets headers, connection and method on a fresh handle and runs it. Meanwhile libcurl calls
 * ReceiveBody and SendUpload, which reach the answer and the file through one Transfer and note in
 * it why they stopped. TakeAnswer or TakeFailure then turns the result into the HttpAnswer.
 */
#include "platform/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/secure_wipe.h"
#include "platform/service_url.h"

namespace kvspl {
namespace {

void InitializeCurlOnce() {
  static std::once_flag once;
  // Threads that arrive together wait here until the one global set-up has ended, before any of
  // them makes a handle.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// A header list whose texts are wiped before libcurl frees them: one of them is the credential.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      SecureWipe(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }
  bool Append(const char* header) {
    curl_slist* longer = curl_slist_append(list_, header);
    // On failure libcurl leaves the old list as it was; `list_` must keep it so the destructor can
    // still wipe and free it.
    if (longer == nullptr) return false;
    list_ = longer;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// What the callbacks share with PerformHttpRequest. libcurl's own code only tells that a callback
// stopped the transfer; the two flags keep the reason for TakeFailure.
struct Transfer {
  HttpAnswer* answer;
  SourceFile* upload;
  bool too_long = false;
  bool read_failed = false;
};

size_t ReceiveBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // Checked before the append, so the body never grows past the limit: if that were 100 with 90
  // bytes held, 10 more would be taken and 11 would stop the transfer.
  if (transfer->answer->body.size() + bytes > kMaxAnswerBytes) {
    transfer->too_long = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  transfer->answer->body.append(data, bytes);
  return bytes;
}

size_t SendUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const int64_t got = transfer->upload->Read(buffer, size * count);
  // libcurl takes a return of 0 as the end of the upload, so a failed read needs the abort code
  // instead.
  if (got < 0) {
    transfer->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

// The request's headers, the credential among them.
void AddHeaders(const HttpRequest& request, HeaderList& headers) {
  for (const auto& header : request.headers) headers.Append(header.c_str());
  if (request.bearer != nullptr) {
    static constexpr std::string_view kPrefix = "Authorization: Bearer ";
    // Prefix, credential and a closing zero byte, because libcurl takes the header as a C string:
    // 22 + 10 + 1 = 33 bytes for a credential of 10, with the zero at index 32.
    SecretBytes line(kPrefix.size() + request.bearer->size() + 1);
    std::memcpy(line.data(), kPrefix.data(), kPrefix.size());
    std::memcpy(line.data() + kPrefix.size(), request.bearer->data(), request.bearer->size());
    line.data()[line.size() - 1] = '\0';
    headers.Append(reinterpret_cast<const char*>(line.data()));
  }
}

// Where the request goes and how: no redirects, TLS verified, the limits of http_exchange.h, the
// answer's body into `transfer`.
void SetConnectionOptions(CURL* c, const HttpRequest& request, const ServiceUrl& url,
                          Transfer& transfer, char* error_text) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as an ordinary answer with its 3xx status, so the request never goes on
  // to an address that ParseServiceUrl has not seen.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca_file = std::getenv("KVSPL_CLOUD_CA_FILE"); ca_file && *ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
  }
  if (url.scheme == "http") curl_easy_setopt(c, CURLOPT_PROXY, "");  // loopback: never via a proxy
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  // Ends a transfer that stays below the limit for this long; an upload has no total timeout, so
  // this is what stops a stalled one.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ReceiveBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
}

// PUT of the file to upload, streamed and without a total limit; POST of the body; GET otherwise.
void SetMethodOptions(CURL* c, const HttpRequest& request, Transfer& transfer) {
  if (request.upload != nullptr) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // PUT, streamed through SendUpload
    curl_easy_setopt(c, CURLOPT_READFUNCTION, SendUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload->Size()));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kExchangeTimeoutSeconds);
    if (request.method == "POST") {
      // libcurl keeps only the pointer, so the request's body must stay unchanged until the
      // transfer ends. The explicit size lets it hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// The status and content type of an exchange that was answered.
void TakeAnswer(CURL* c, HttpAnswer& answer) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  answer.outcome = HttpAnswer::Outcome::kAnswered;
  answer.status = static_cast<uint32_t>(status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    answer.content_type = type;
  }
}

// A failed exchange, "never sent" told apart: then another server may be tried without sending
// anything twice.
void TakeFailure(CURL* c, CURLcode code, const Transfer& transfer, const char* error_text,
                 HttpAnswer& answer) {
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // A timeout counts as never sent only while the pretransfer time is still 0, that is, before the
  // connection was ready for the request. One that strikes while waiting for the answer gives
  // kFailed, since the server may already have acted.
  const bool never_sent = code == CURLE_COULDNT_RESOLVE_HOST ||
                          code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
                          code == CURLE_SSL_CONNECT_ERROR ||
                          code == CURLE_PEER_FAILED_VERIFICATION ||
                          (code == CURLE_OPERATION_TIMEDOUT && pretransfer == 0);
  answer.outcome = never_sent ? HttpAnswer::Outcome::kUnreachable : HttpAnswer::Outcome::kFailed;
  answer.status = 0;
  answer.body.clear();
  // The flags come first: libcurl's text would only say that a callback broke off.
  if (transfer.too_long) {
    answer.error = "answer longer than the limit";
  } else if (transfer.read_failed) {
    answer.error = "reading the file to upload failed";
  } else {
    answer.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  }
}

}  // namespace

HttpAnswer PerformHttpRequest(const HttpRequest& request) {
  InitializeCurlOnce();
  HttpAnswer answer;
  const std::optional<ServiceUrl> url = ParseServiceUrl(request.url);
  if (!url) {
    answer.error = "refused: only https, or http to a loopback address";
    return answer;
  }
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    answer.error = "libcurl could not start a transfer";
    return answer;
  }
  CURL* c = curl.get();
  Transfer transfer{&answer, request.upload};
  char error_text[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  AddHeaders(request, headers);
  SetConnectionOptions(c, request, *url, transfer, error_text);
  SetMethodOptions(c, request, transfer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = curl_easy_perform(c);
  // CURLE_OK means that an answer arrived, not that it was a good one: a 404 or 500 also goes to
  // TakeAnswer.
  if (code == CURLE_OK) {
    TakeAnswer(c, answer);
  } else {
    TakeFailure(c, code, transfer, error_text, answer);
  }
  return answer;
}

}  // namespace kvspl
