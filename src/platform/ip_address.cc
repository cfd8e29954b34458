// CIPAddress apart from the resolver: the candidates in turn, and the port set in each.

#include "platform/ip_address.h"

CIPAddress::CIPAddress(const CKString& text, bool /*flag*/) {
  // Empty text would make the resolver answer with this machine's own addresses.
  if (!text.IsEmpty()) candidates_ = Resolve(text);
}

CIPAddress::~CIPAddress() = default;

void CIPAddress::SetPortW(uint16_t port) {
  for (Candidate& candidate : candidates_) {
    candidate.address[2] = static_cast<std::byte>(port >> 8);
    candidate.address[3] = static_cast<std::byte>(port & 0xff);
  }
}

int CIPAddress::GetAddresFamily() const {
  return current_ < candidates_.size() ? candidates_[current_].family : 0;
}

const sockaddr* CIPAddress::GetSockAddr() const {
  return current_ < candidates_.size()
             ? reinterpret_cast<const sockaddr*>(candidates_[current_].address)
             : nullptr;
}

int CIPAddress::GetSizeOfSockAddr() const {
  return current_ < candidates_.size() ? candidates_[current_].length : 0;
}

bool CIPAddress::NextCandidate() {
  if (current_ < candidates_.size()) ++current_;
  return current_ < candidates_.size();
}
