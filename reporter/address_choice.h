#pragma once
// Which IPv4 address a report names: the first listed address that is not loopback and has an
// IPv4 form (an IPv4-mapped IPv6 address counts), of every interface or of one named interface.

#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/ip_address.h"

namespace ostrel {

// Whether `address` is a loopback address: 127.0.0.0/8 or ::1.
bool isLoopback(const Ip16& address);

// The chosen address's dotted text; fails with the listing's error, "no interface named <i>",
// "no IP address found" or "no IP address found on <i>".
Result<std::string> chooseIpv4Address(const std::optional<std::string>& interface);

}  // namespace ostrel
