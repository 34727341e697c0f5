#pragma once
// Whether an address is still one of the host's own.

#include <optional>
#include <string_view>

#include "platform/ip_address.h"

namespace ostrel {

// The address of a socket address text as socketAddressText writes it ("10.0.0.5:40312",
// "[fd00::5]:40312", "[fe80::1%eth0]:40312"), without its port and zone: "10.0.0.5", "fd00::5",
// "fe80::1". Empty for a text without a port.
std::string_view addressHostText(std::string_view text);

// That address parsed; nullopt when it is not an IP literal.
std::optional<Ip16> hostOfAddressText(std::string_view text);

// Whether `address` is assigned to an interface of the host (the network namespace the process
// runs in): a socket can still be bound to it. An address that cannot be checked (a link-local
// IPv6 one, which needs its interface, or no socket to be had) counts as assigned.
bool addressOnHost(const Ip16& address);

}  // namespace ostrel
