// The cloud service's URLs: which ones the agent will talk to, and their parts.
//
// Only https is accepted, or plain http to a loopback address (a local relay or a test service):
// the bearer token must never cross a network in the clear. A URL with credentials, a query or a
// fragment is refused too: credentials would travel beside the token, and a query or fragment
// would end up in the middle of the paths the client appends.

#ifndef KVSPL_PLATFORM_SERVICE_URL_H_
#define KVSPL_PLATFORM_SERVICE_URL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvspl {

struct ServiceUrl {
  std::string scheme;  // "https" or "http", lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets ("[::1]")
  uint16_t port = 0;   // the explicit port, else 443 for https and 80 for http
  std::string path;    // from the first '/' after the host; "/" when there is none
};

// The parts of `url` when the agent may use it; nothing when it must not.
std::optional<ServiceUrl> ParseServiceUrl(std::string_view url);

bool IsAcceptableServiceUrl(std::string_view url);

// `text` with every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) percent-encoded, for use
// as one path segment.
std::string EscapeUrlSegment(std::string_view text);

// `text` with its %HH escapes decoded; nothing when an escape is cut or not hexadecimal, or one
// stands for a NUL (which would cut the text where it is used).
std::optional<std::string> DecodeUrlEscapes(std::string_view text);

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_SERVICE_URL_H_
