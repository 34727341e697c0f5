/*
 * Formats addresses with inet_ntop and ntohs; boundAddressText fetches a descriptor's own or peer
 * address from the kernel and passes it, with the returned length, to socketAddressText.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace ostrel {

std::string socketAddressText(const sockaddr* address, socklen_t length) {
  char ip[INET6_ADDRSTRLEN] = {};
  // A length too short for its family matches neither branch and gives empty text, so the copies
  // never read past the given length.
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (v6.sin6_scope_id != 0) {
      // The zone is the interface's name, or its number when the index has no name: fe80::1%eth0,
      // else fe80::1%3.
      char name[IF_NAMESIZE] = {};
      host += '%';
      host += ::if_indextoname(v6.sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(v6.sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return {};
}

std::string boundAddressText(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  const int status =
      peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length);
  return status == 0 ? socketAddressText(address, length) : std::string();
}

}  // namespace ostrel
