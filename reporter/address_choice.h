#pragma once
// Which IPv4 address a report names: the first listed address that is not loopback and has an
// IPv4 form (an IPv4-mapped IPv6 address counts), of every interface or of one named interface.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ip_address.h"
#include "platform/netlink.h"

namespace ostrel {

// Whether `address` is a loopback address: 127.0.0.0/8 or ::1.
bool isLoopback(const Ip16& address);

// The host's addresses in the kernel's order, of every interface or of `interface` alone; fails
// with the listing's error or "no interface named <i>".
Result<std::vector<ListedAddress>> listedAddresses(const std::optional<std::string>& interface);

// The chosen address's dotted text; fails with the listing's error, "no interface named <i>",
// "no IP address found" or "no IP address found on <i>".
Result<std::string> chooseIpv4Address(const std::optional<std::string>& interface);

}  // namespace ostrel
