// HttpExchange: one HTTP request and its answer, as the cloud print client needs them: JSON
// requests and answers held in memory, file uploads streamed from disk, a bearer credential, and
// every exchange bounded in time and size. libcurl does the work on Linux, WinHTTP on Windows.
//
// Fixed for every exchange, because the bearer token must never be exposed:
// - TLS peers and host names are verified, always (the system's trust store, or the bundle named
//   by KVSPL_CLOUD_CA_FILE for a private service).
// - Only http and https; redirects are not followed (an answer 3xx is just a failed answer).
// - Plain http goes only to a loopback host and never through a proxy. https honours the usual
//   proxy variables (https_proxy, no_proxy); the tunnel keeps TLS end to end.
// - Connecting (TCP and TLS) may take kConnectTimeoutSeconds. A JSON exchange may take
//   kExchangeTimeoutSeconds in all. An upload has no total limit, so a large file over a slow link
//   is not cut off; it fails when fewer than kLowSpeedBytesPerSecond flow for
//   kLowSpeedSeconds (which also bounds the wait for the answer after the last byte).
// - An answer body longer than kMaxAnswerBytes fails the exchange.

#ifndef KVSPL_PLATFORM_HTTP_EXCHANGE_H_
#define KVSPL_PLATFORM_HTTP_EXCHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_bytes.h"
#include "platform/source_file.h"

namespace kvspl {

inline constexpr long kConnectTimeoutSeconds = 15;
inline constexpr long kExchangeTimeoutSeconds = 60;
inline constexpr long kLowSpeedBytesPerSecond = 1024;
inline constexpr long kLowSpeedSeconds = 60;
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

struct HttpRequest {
  std::string method = "GET";  // GET; POST sends `body`; PUT sends `upload`
  std::string url;
  std::vector<std::string> headers;     // "Name: value"
  const SecretBytes* bearer = nullptr;  // sent as "Authorization: Bearer <bearer>"
  std::string body;                     // the body of a POST (JSON)
  SourceFile* upload = nullptr;         // the body of a PUT, streamed; Content-Length its size
};

struct HttpAnswer {
  enum class Outcome {
    kAnswered,     // an HTTP answer arrived; see status
    kUnreachable,  // the request was never sent: name, connection or TLS handshake failed
    kFailed,       // sent, but no complete answer (time-out, reset, answer too long, refused URL)
  };
  Outcome outcome = Outcome::kFailed;
  uint32_t status = 0;
  std::string content_type;
  std::string body;
  std::string error;  // what went wrong, for diagnostics; never holds the credential
};

HttpAnswer PerformHttpRequest(const HttpRequest& request);

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_HTTP_EXCHANGE_H_
