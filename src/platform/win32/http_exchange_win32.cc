// HttpExchange through WinHTTP, in its synchronous mode, with the limits of the Linux (libcurl)
// realisation. Where WinHTTP cannot do the same:
// - TLS peers are checked against the system's trust store only; WinHTTP takes no CA bundle, so
//   KVSPL_CLOUD_CA_FILE is not honoured: a private service's CA must be installed in the machine's
//   trusted root store.
// - https goes through the system's proxy configuration (automatic where the system offers it,
//   else the WinHTTP default set with netsh), not through the https_proxy variable.
// - There is no low-speed rule: every send and every receive must finish within
//   kLowSpeedSeconds, so an upload that stalls fails after that long, but one that trickles on
//   below kLowSpeedBytesPerSecond does not.
// - A JSON exchange's total limit is kept by giving each operation only the time that remains.
// - WinHTTP keeps its own copy of the request headers, the credential among them, in memory this
//   code cannot wipe; the copies made here are wiped.

#include "platform/win32/lean_windows.h"
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/secure_wipe.h"
#include "platform/http_exchange.h"
#include "platform/service_url.h"

namespace kvspl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUploadChunkBytes = 256 * 1024;

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Takes `handle` in place of the one held, which is closed.
  void reset(HINTERNET handle) {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HINTERNET handle_;
};

// Wide text of a fixed length, wiped when it goes: it holds the credential.
class WipedWideText {
 public:
  explicit WipedWideText(size_t length) : text_(length + 1, L'\0') {}
  WipedWideText(const WipedWideText&) = delete;
  WipedWideText& operator=(const WipedWideText&) = delete;
  ~WipedWideText() { SecureWipe(text_.data(), text_.size() * sizeof(wchar_t)); }
  wchar_t* data() { return text_.data(); }
  DWORD length() const { return static_cast<DWORD>(text_.size() - 1); }

 private:
  std::vector<wchar_t> text_;
};

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(std::max(length, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

// "<what>: <system text> (error <n>)" for the calling thread's last error.
std::string DescribeError(const char* what) {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = what;
  if (length != 0 && text != nullptr) {
    std::wstring_view view(text, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                             view.back() == L'.')) {
      view.remove_suffix(1);
    }
    message += ": " + Narrow(view);
  }
  if (text != nullptr) LocalFree(text);
  return message + " (error " + std::to_string(code) + ")";
}

// Failures of name resolution, connection and TLS handshake: nothing of the request went out.
bool IsBeforeSending(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// Set by WinHTTP's status callback once the request starts to go out; until then a failure (a
// time-out while connecting, say) means the server saw nothing.
struct SendProgress {
  std::atomic<bool> sending{false};
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context != 0) {
    reinterpret_cast<SendProgress*>(context)->sending = true;
  }
}

DWORD Milliseconds(long seconds) { return static_cast<DWORD>(seconds * 1000); }

// Bounds the next send or receive on `request` by `timeout_ms`.
void SetOperationTimeouts(HINTERNET request, DWORD timeout_ms) {
  WinHttpSetOption(request, WINHTTP_OPTION_SEND_TIMEOUT, &timeout_ms, sizeof(timeout_ms));
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &timeout_ms, sizeof(timeout_ms));
}

HINTERNET OpenSession(bool through_proxy) {
  const wchar_t* agent = L"kvspl";
  if (!through_proxy) {
    return WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }
  // Automatic proxy discovery exists from Windows 8.1 on; older systems refuse the access type.
  HINTERNET session = WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (session != nullptr) return session;
  return WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

using Outcome = HttpAnswer::Outcome;

// Why an exchange failed: what the answer says instead of a status.
struct Failure {
  Outcome outcome;
  std::string error;
};
// A step's result: nothing while the exchange goes on.
using StepResult = std::optional<Failure>;

// One request's way through WinHTTP, in the order PerformHttpRequest takes the steps. The handles
// close in the reverse order of their opening; the send progress outlives the request handle
// whose status callback writes it.
class Exchange {
 public:
  Exchange(const HttpRequest& request, const ServiceUrl& url)
      : request_(request),
        url_(url),
        secure_(url.scheme == "https"),
        upload_(request.upload != nullptr),
        deadline_(Clock::now() + std::chrono::seconds(kExchangeTimeoutSeconds)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Plain http goes only to loopback and never through a proxy.
  StepResult StartSession() {
    session_.reset(OpenSession(secure_));
    if (!session_) return Failure{Outcome::kFailed, DescribeError("WinHTTP could not start")};
    WinHttpSetStatusCallback(session_.get(), OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never));
    const DWORD connect_ms = Milliseconds(kConnectTimeoutSeconds);
    const DWORD first_ms = std::min(OperationTimeout(), Milliseconds(kConnectTimeoutSeconds));
    WinHttpSetTimeouts(session_.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                       static_cast<int>(first_ms), static_cast<int>(first_ms));
    return std::nullopt;
  }

  StepResult OpenRequest() {
    std::string host = url_.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);  // WinHTTP takes IPv6 literals bare
    }
    connection_.reset(WinHttpConnect(session_.get(), Widen(host).c_str(), url_.port, 0));
    if (!connection_) return Failure{Outcome::kUnreachable, DescribeError("connecting failed")};

    // PUT when there is a file, POST with a body, GET otherwise, as on Linux.
    const wchar_t* verb = upload_ ? L"PUT" : request_.method == "POST" ? L"POST" : L"GET";
    // The path is sent as written: ParseServiceUrl accepted it, and its escapes are the caller's.
    http_.reset(WinHttpOpenRequest(connection_.get(), verb, Widen(url_.path).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   (secure_ ? WINHTTP_FLAG_SECURE : 0) |
                                       WINHTTP_FLAG_ESCAPE_DISABLE |
                                       WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!http_) return Failure{Outcome::kFailed, DescribeError("WinHTTP refused the request")};
    // TLS verification stays as WinHTTP has it by default (always on): no security flags are set.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(http_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled,
                          sizeof(disabled))) {
      return Failure{Outcome::kFailed, DescribeError("redirects cannot be turned off")};
    }
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress_);
    WinHttpSetOption(http_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    return std::nullopt;
  }

  // The request's headers, the length of an upload too long for WinHttpSendRequest, and the
  // credential.
  StepResult AddHeaders() {
    std::wstring headers;
    for (const auto& header : request_.headers) headers += Widen(header) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(http_.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Failure{Outcome::kFailed, DescribeError("a request header was refused")};
    }
    upload_size_ = upload_ ? request_.upload->Size() : 0;
    if (upload_ && upload_size_ > MAXDWORD) {
      // Beyond what WinHttpSendRequest's length can say: the header carries it instead.
      const std::wstring length = L"Content-Length: " + std::to_wstring(upload_size_);
      WinHttpAddRequestHeaders(http_.get(), length.c_str(), static_cast<DWORD>(length.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    if (request_.bearer != nullptr) {
      static constexpr std::string_view kPrefix = "Authorization: Bearer ";
      WipedWideText line(kPrefix.size() + request_.bearer->size());
      // The token is ASCII (it travels in a header); each byte becomes one UTF-16 unit.
      for (size_t i = 0; i < kPrefix.size(); ++i) {
        line.data()[i] = static_cast<wchar_t>(kPrefix[i]);
      }
      for (size_t i = 0; i < request_.bearer->size(); ++i) {
        line.data()[kPrefix.size() + i] = static_cast<wchar_t>(request_.bearer->data()[i]);
      }
      if (!WinHttpAddRequestHeaders(http_.get(), line.data(), line.length(),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return Failure{Outcome::kFailed, "the credential header was refused"};
      }
    }
    return std::nullopt;
  }

  // Sending connects first: a failure there, before anything went out, is "unreachable".
  StepResult Send() {
    const bool post = !upload_ && request_.method == "POST";
    BOOL sent = FALSE;
    if (upload_) {
      sent = WinHttpSendRequest(http_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0,
                                upload_size_ > MAXDWORD ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH
                                                        : static_cast<DWORD>(upload_size_),
                                0);
    } else if (post) {
      const DWORD size = static_cast<DWORD>(request_.body.size());
      sent = WinHttpSendRequest(http_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                size != 0 ? const_cast<char*>(request_.body.data()) : nullptr, size,
                                size, 0);
    } else {
      sent = WinHttpSendRequest(http_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    }
    if (sent) return std::nullopt;
    const bool before = IsBeforeSending(GetLastError()) || !progress_.sending;
    return Failure{before ? Outcome::kUnreachable : Outcome::kFailed,
                   DescribeError("sending the request failed")};
  }

  // The file to upload, in chunks, each within the low-speed bound; none without one.
  StepResult Upload() {
    if (!upload_) return std::nullopt;
    std::vector<char> chunk(kUploadChunkBytes);
    uint64_t total = 0;
    for (;;) {
      const int64_t got = request_.upload->Read(chunk.data(), chunk.size());
      if (got < 0) return Failure{Outcome::kFailed, "reading the file to upload failed"};
      if (got == 0) break;
      DWORD written = 0;
      SetOperationTimeouts(http_.get(), OperationTimeout());
      if (!WinHttpWriteData(http_.get(), chunk.data(), static_cast<DWORD>(got), &written) ||
          written != static_cast<DWORD>(got)) {
        return Failure{Outcome::kFailed, DescribeError("sending the file failed")};
      }
      total += static_cast<uint64_t>(got);
    }
    if (total != upload_size_) {
      return Failure{Outcome::kFailed, "the file to upload changed size while it was sent"};
    }
    return std::nullopt;
  }

  // The answer's status and content type.
  StepResult ReceiveHead(HttpAnswer& answer) {
    SetOperationTimeouts(http_.get(), OperationTimeout());
    if (!WinHttpReceiveResponse(http_.get(), nullptr)) {
      return Failure{Outcome::kFailed, DescribeError("receiving the answer failed")};
    }
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(http_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Failure{Outcome::kFailed, DescribeError("the answer has no status")};
    }
    answer.status = status;
    wchar_t type[256] = {};
    DWORD type_size = sizeof(type);
    if (WinHttpQueryHeaders(http_.get(), WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX,
                            type, &type_size, WINHTTP_NO_HEADER_INDEX)) {
      answer.content_type = Narrow(std::wstring_view(type, type_size / sizeof(wchar_t)));
    }
    return std::nullopt;
  }

  // The answer's body, within the exchange's time and the answer's length limit.
  StepResult ReceiveBody(std::string& body) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      if (!upload_ && Clock::now() >= deadline_) {
        return Failure{Outcome::kFailed, "the exchange took longer than the limit"};
      }
      SetOperationTimeouts(http_.get(), OperationTimeout());
      DWORD got = 0;
      if (!WinHttpReadData(http_.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
        return Failure{Outcome::kFailed, DescribeError("receiving the answer failed")};
      }
      if (got == 0) return std::nullopt;
      if (body.size() + got > kMaxAnswerBytes) {
        return Failure{Outcome::kFailed, "answer longer than the limit"};
      }
      body.append(buffer.data(), got);
    }
  }

 private:
  // What remains of the exchange's time, for the next operation; uploads have no total limit.
  DWORD OperationTimeout() const {
    if (upload_) return Milliseconds(kLowSpeedSeconds);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<DWORD>(std::max<long long>(left, 1));
  }

  const HttpRequest& request_;
  const ServiceUrl& url_;
  const bool secure_;
  const bool upload_;
  uint64_t upload_size_ = 0;  // known from AddHeaders on
  const Clock::time_point deadline_;
  InternetHandle session_{nullptr};
  SendProgress progress_;
  InternetHandle connection_{nullptr};
  InternetHandle http_{nullptr};
};

}  // namespace

HttpAnswer PerformHttpRequest(const HttpRequest& request) {
  HttpAnswer answer;
  const std::optional<ServiceUrl> url = ParseServiceUrl(request.url);
  if (!url) {
    answer.error = "refused: only https, or http to a loopback address";
    return answer;
  }
  Exchange exchange(request, *url);
  StepResult failed = exchange.StartSession();
  if (!failed) failed = exchange.OpenRequest();
  if (!failed) failed = exchange.AddHeaders();
  if (!failed) failed = exchange.Send();
  if (!failed) failed = exchange.Upload();
  if (!failed) failed = exchange.ReceiveHead(answer);
  if (!failed) failed = exchange.ReceiveBody(answer.body);
  if (failed) {
    answer.outcome = failed->outcome;
    answer.status = 0;
    answer.content_type.clear();
    answer.body.clear();
    answer.error = std::move(failed->error);
    return answer;
  }
  answer.outcome = Outcome::kAnswered;
  return answer;
}

}  // namespace kvspl
