// CIPAddress's resolver on Linux: getaddrinfo, in the order it prefers.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/ip_address.h"

// The portable part sets the port in bytes 2 and 3 of the address it keeps.
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in6, sin6_port) == 2);
// Resolve copies at most sizeof(sockaddr_storage) bytes into a candidate, so this caps the copy at
// 128.
static_assert(sizeof(sockaddr_storage) <= 128 && alignof(sockaddr_storage) <= 8);

namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

// Takes a host name or a numeric address; a failed lookup gives an empty list, not an error.
std::vector<CIPAddress::Candidate> CIPAddress::Resolve(const CKString& text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With the socket type left open, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // No service is given, so the port in each address is 0 until the portable part sets it.
  if (getaddrinfo(text.ToUtf8().c_str(), nullptr, &hints, &found) != 0) return {};
  const std::unique_ptr<addrinfo, AddressListDeleter> list(found);

  std::vector<Candidate> candidates;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Candidate& candidate = candidates.emplace_back();
    std::memcpy(candidate.address, entry->ai_addr, entry->ai_addrlen);
    candidate.family = entry->ai_family;
    // 16 for an IPv4 address, 28 for an IPv6 one.
    candidate.length = static_cast<int>(entry->ai_addrlen);
  }
  return candidates;
}
