// The system's socket addresses in words, for the address tests of both systems.

#ifndef KVSPL_TESTS_PLATFORM_ADDRESS_TEXT_H_
#define KVSPL_TESTS_PLATFORM_ADDRESS_TEXT_H_

#include <string>

struct sockaddr;

namespace kvspl::test {

// An address family (AF_INET, AF_INET6) and the size of its socket address.
struct AddressKind {
  int family;
  int size;
};
AddressKind Ipv4Kind();
AddressKind Ipv6Kind();

// The socket address as "address port", an IPv6 address with its scope as "address%scope";
// "none" for null.
std::string DescribeSocketAddress(const sockaddr* address);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_ADDRESS_TEXT_H_
