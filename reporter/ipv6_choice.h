#pragma once
// Which of the host's addresses the IPv6 report publishes: its preferred global address.
//
// An address qualifies when it is an IPv6 address of global scope (RT_SCOPE_UNIVERSE) that is
// none of link-local (fe80::/10), loopback (::1), unspecified (::), multicast (ff00::/8) or
// IPv4-mapped (::ffff:0:0/96), and that is usable as the host's own for good: not temporary
// (privacy extensions), deprecated (flagged, or a preferred lifetime of 0), tentative
// (duplicate address detection still running) or DAD-failed. Among those a global unicast
// address comes before a unique-local one (fc00::/7), and then the first listed wins.

#include <optional>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/netlink.h"

namespace ostrel {

// The chosen address of `addresses`, taken in their listed order; none when none qualifies.
std::optional<Ip16> chooseIpv6(std::span<const ListedAddress> addresses);

// The address chosen now among the host's addresses, of every interface or of `interface`
// alone, in its RFC 5952 text; fails with the listing's error, "no interface named <i>", "no
// IPv6 address found" or "no IPv6 address found on <i>".
Result<std::string> chooseIpv6Address(const std::optional<std::string>& interface);

}  // namespace ostrel
