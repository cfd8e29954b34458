// CIPAddress on Winsock's resolver (GetAddrInfoW): literals, IPv6 scope names and host names, in
// the order the resolver prefers.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/ip_address.h"
#include "platform/win32/winsock_session.h"

struct CIPAddress::Candidate {
  sockaddr_storage address{};
  int length = 0;
};

namespace {

struct AddressListDeleter {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

}  // namespace

CIPAddress::CIPAddress(const CKString& text, bool /*flag*/) {
  // Empty text would make the resolver answer with this machine's own addresses.
  if (text.IsEmpty() || !kvspl::win32::WinsockReady()) return;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  // CKString holds UTF-16 units, which is what wchar_t is on Windows.
  if (GetAddrInfoW(reinterpret_cast<const wchar_t*>(text.c_str()), nullptr, &hints, &found) != 0) {
    return;
  }
  const std::unique_ptr<ADDRINFOW, AddressListDeleter> list(found);

  for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (entry->ai_addr == nullptr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    auto candidate = std::make_unique<Candidate>();
    std::memcpy(&candidate->address, entry->ai_addr, entry->ai_addrlen);
    candidate->length = static_cast<int>(entry->ai_addrlen);
    candidates_.push_back(std::move(candidate));
  }
}

CIPAddress::~CIPAddress() = default;

void CIPAddress::SetPortW(uint16_t port) {
  for (const auto& candidate : candidates_) {
    if (candidate->address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&candidate->address)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&candidate->address)->sin6_port = htons(port);
    }
  }
}

int CIPAddress::GetAddresFamily() const {
  return current_ < candidates_.size() ? candidates_[current_]->address.ss_family : AF_UNSPEC;
}

const sockaddr* CIPAddress::GetSockAddr() const {
  return current_ < candidates_.size()
             ? reinterpret_cast<const sockaddr*>(&candidates_[current_]->address)
             : nullptr;
}

int CIPAddress::GetSizeOfSockAddr() const {
  return current_ < candidates_.size() ? candidates_[current_]->length : 0;
}

bool CIPAddress::NextCandidate() {
  if (current_ < candidates_.size()) ++current_;
  return current_ < candidates_.size();
}
