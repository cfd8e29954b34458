// CIPAddress's resolver on Windows: Winsock's GetAddrInfoW, for literals, IPv6 scope names and
// host names, in the order it prefers.

#include "platform/win32/lean_windows.h"
// windows.h first, then Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/ip_address.h"
#include "platform/win32/winsock_session.h"

// The portable part sets the port in bytes 2 and 3 of the address it keeps.
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in6, sin6_port) == 2);
static_assert(sizeof(sockaddr_storage) <= 128 && alignof(sockaddr_storage) <= 8);

namespace {

struct AddressListDeleter {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

}  // namespace

std::vector<CIPAddress::Candidate> CIPAddress::Resolve(const CKString& text) {
  if (!kvspl::win32::WinsockReady()) return {};
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  // CKString holds UTF-16 units, which is what wchar_t is on Windows.
  if (GetAddrInfoW(reinterpret_cast<const wchar_t*>(text.c_str()), nullptr, &hints, &found) != 0) {
    return {};
  }
  const std::unique_ptr<ADDRINFOW, AddressListDeleter> list(found);

  std::vector<Candidate> candidates;
  for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Candidate& candidate = candidates.emplace_back();
    std::memcpy(candidate.address, entry->ai_addr, entry->ai_addrlen);
    candidate.family = entry->ai_family;
    candidate.length = static_cast<int>(entry->ai_addrlen);
  }
  return candidates;
}
