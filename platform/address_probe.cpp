/*
 * Cuts the host out of a socket address text and parses it, and asks the kernel by a trial bind
 * whether an address is still local.
 */
#include "platform/address_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/owned_fd.h"

namespace ostrel {

std::string_view addressHostText(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return {};
    const std::string_view host = text.substr(1, close - 1);
    // For "[fe80::1%eth0]:40312" the cut at 7 leaves "fe80::1"; without a zone, npos keeps the
    // whole host.
    return host.substr(0, host.find('%'));
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  return text.substr(0, colon);
}

std::optional<Ip16> hostOfAddressText(std::string_view text) {
  const std::string_view host = addressHostText(text);
  if (host.empty()) return std::nullopt;
  return parseIpLiteral(host);
}

bool addressOnHost(const Ip16& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET6;
  if (const auto v4 = ipv4Form(address)) {
    family = AF_INET;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, v4->data(), v4->size());
    std::memcpy(&storage, &in, sizeof in);
    length = sizeof in;
  } else {
    // Matches fe80 to febf: 0xbf & 0xc0 is 0x80.
    if (address[0] == 0xfe && (address[1] & 0xc0) == 0x80) return true;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    std::copy(address.begin(), address.end(), in6.sin6_addr.s6_addr);
    std::memcpy(&storage, &in6, sizeof in6);
    length = sizeof in6;
  }
  const OwnedFd probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return true;
  // Port 0 lets the kernel choose, so a port in use cannot fail the bind.
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  // Any other failure proves nothing, so the address counts as assigned.
  return errno != EADDRNOTAVAIL;
}

}  // namespace ostrel
