// CIPAddress: the socket address of a network printer, made from the address text of a job's
// ticket.
//
// The text is an IPv4 literal ("192.0.2.10"), an IPv6 literal ("2001:db8::1", "fe80::1%eth0")
// or a host name ("printer.example", "localhost"), resolved once when the object is made, for a
// stream connection. A name may stand for several addresses; they are the object's candidates,
// in the order the resolver gives them (its preferred address first). The Get* calls describe the
// current candidate; a caller that cannot connect to it moves on with NextCandidate:
//
//   CIPAddress address(u"printer.example", false);
//   address.SetPortW(9100);
//   for (bool more = address.HasAddress(); more; more = address.NextCandidate()) {
//     ... socket(address.GetAddresFamily(), ...) and connect(address.GetSockAddr(),
//         address.GetSizeOfSockAddr()); stop at the first that connects ...
//   }
//
// Text that is neither a literal nor a name the resolver knows (empty text included) gives an
// object without candidates: GetSockAddr is null, the size 0, the family unspecified (0), so no
// socket can be made for it.

#ifndef KVSPL_PLATFORM_IP_ADDRESS_H_
#define KVSPL_PLATFORM_IP_ADDRESS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ckstring.h"

struct sockaddr;

class CIPAddress {
 public:
  // Resolves `text`. The flag is the library's and has no effect here; the agent passes false.
  CIPAddress(const CKString& text, bool flag);
  ~CIPAddress();
  CIPAddress(const CIPAddress&) = delete;
  CIPAddress& operator=(const CIPAddress&) = delete;

  // Sets the port of every candidate.
  void SetPortW(uint16_t port);

  // The current candidate: its address family (AF_INET, AF_INET6), the address for connect and
  // its length in bytes. 0, null and 0 when there is no candidate. (GetAddresFamily and SetPortW
  // are spelled as the library's callers have always known them.)
  int GetAddresFamily() const;
  const sockaddr* GetSockAddr() const;
  int GetSizeOfSockAddr() const;

  // True when the text gave at least one address.
  bool HasAddress() const { return !candidates_.empty(); }
  int GetCandidateCount() const { return static_cast<int>(candidates_.size()); }
  // Moves to the next candidate; false (and no candidate current) when there is none left.
  bool NextCandidate();

 private:
  // One socket address as the resolver gave it: a sockaddr_in or sockaddr_in6, whose port both
  // systems keep in bytes 2 and 3, in network order.
  struct Candidate {
    alignas(8) std::byte address[128] = {};  // room for a sockaddr_storage
    int family = 0;
    int length = 0;
  };

  // The system's part: the stream addresses the resolver gives for non-empty `text`.
  static std::vector<Candidate> Resolve(const CKString& text);

  std::vector<Candidate> candidates_;
  size_t current_ = 0;
};

#endif  // KVSPL_PLATFORM_IP_ADDRESS_H_
