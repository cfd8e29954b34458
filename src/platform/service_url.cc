#include "platform/service_url.h"

#include <algorithm>
#include <cctype>

namespace kvspl {
namespace {

std::string Lower(std::string_view text) {
  std::string result(text);
  // std::tolower is undefined for negative values other than EOF, so each byte passes through
  // unsigned char.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLoopbackHost(std::string_view host) {
  const std::string lower = Lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad of decimal numbers.
  int parts = 0;
  size_t at = 0;
  int first = -1;
  // The <= gives a trailing dot an empty last part, which IsDigits refuses: "127.0.0.1." is not
  // loopback. Without a trailing dot, at ends at size + 1 and the loop stops.
  while (at <= host.size()) {
    size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(at, end - at);
    // At most three digits reach std::stoi, so it can neither throw nor overflow.
    if (part.size() > 3 || !IsDigits(part)) return false;
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    at = end + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4 && first == 127;
}

bool IsHostText(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    return host.size() > 2 && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
             return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
           });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::optional<ServiceUrl> ParseServiceUrl(std::string_view url) {
  // Spaces and control characters are never part of a URL; refusing them here keeps a header
  // or request line from being split by a crafted address.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; })) {
    return std::nullopt;
  }
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  ServiceUrl parsed;
  parsed.scheme = Lower(url.substr(0, separator));
  const std::string_view rest = url.substr(separator + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const size_t path_at = rest.find('/');
  const std::string_view authority = rest.substr(0, path_at);
  parsed.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // Colons inside the brackets belong to the address, so a port is looked for only after the ']':
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon; in "a:1:2" the port becomes "1:2", which fails the digit
    // check below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!IsHostText(host)) return std::nullopt;
  parsed.host = std::string(host);
  if (!port.empty()) {
    if (!IsDigits(port) || port.size() > 5) return std::nullopt;
    const int number = std::stoi(std::string(port));
    // Zero is refused because a port of 0 in parsed means that none was given, and the scheme's
    // default replaces it below.
    if (number == 0 || number > 65535) return std::nullopt;
    parsed.port = static_cast<uint16_t>(number);
  }
  if (parsed.scheme == "https") {
    if (parsed.port == 0) parsed.port = 443;
    return parsed;
  }
  if (parsed.scheme == "http" && IsLoopbackHost(parsed.host)) {
    if (parsed.port == 0) parsed.port = 80;
    return parsed;
  }
  return std::nullopt;
}

bool IsAcceptableServiceUrl(std::string_view url) { return ParseServiceUrl(url).has_value(); }

std::string EscapeUrlSegment(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      result += c;
    } else {
      // One byte becomes three characters, high half first: '/' (0x2F) turns into "%2F" and so
      // cannot start another segment. A multi-byte UTF-8 character is escaped byte by byte.
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 15];
    }
  }
  return result;
}

std::optional<std::string> DecodeUrlEscapes(std::string_view text) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0 || high * 16 + low == 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace kvspl
