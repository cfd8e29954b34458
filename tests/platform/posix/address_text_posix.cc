/*
 * Turns IPv4 and IPv6 socket addresses into "address port" text that tests can compare, and
 * supplies the family and structure size expected for each kind.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/address_text.h"

namespace kvspl::test {

AddressKind Ipv4Kind() { return {AF_INET, sizeof(sockaddr_in)}; }
AddressKind Ipv6Kind() { return {AF_INET6, sizeof(sockaddr_in6)}; }

std::string DescribeSocketAddress(const sockaddr* raw) {
  char text[INET6_ADDRSTRLEN] = {};
  if (raw == nullptr) return "none";
  if (raw->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return std::string(text) + " " + std::to_string(ntohs(v4->sin_port));
  }
  // Everything but AF_INET is read as IPv6, so callers must pass one of these two families.
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
  std::string address(text);
  // inet_ntop leaves out the scope, so it is added here: scope 3 gives "fe80::1%3", zero adds
  // nothing.
  if (v6->sin6_scope_id != 0) address.append("%").append(std::to_string(v6->sin6_scope_id));
  return address + " " + std::to_string(ntohs(v6->sin6_port));
}

}  // namespace kvspl::test
