#pragma once
// IP addresses in the one 16-byte form the system uses for both families.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// IPv4 addresses are held IPv4-mapped: ten zero bytes, 0xff, 0xff, then the four bytes.
using Ip16 = std::array<std::uint8_t, 16>;
using Ip4 = std::array<std::uint8_t, 4>;

Ip16 mappedFromIpv4(const Ip4& v4);

// An IPv4 literal in dotted decimal or an IPv6 literal (no brackets, no zone): its 16 bytes.
std::optional<Ip16> parseIpLiteral(std::string_view text);

// The IPv4 form of a 16-byte address: its last four bytes when it is IPv4-mapped.
std::optional<Ip4> ipv4Form(const Ip16& address);

// Four decimal numbers without leading zeros joined by '.', e.g. "192.168.1.20".
std::string ipv4Text(const Ip4& address);

// An IPv6 address in the canonical text of RFC 5952, e.g. "2001:db8::7": eight groups of
// lower-case hexadecimal without leading zeros joined by ':', the longest run of two or more
// zero groups (the first of equally long ones) written as "::"; an IPv4-mapped address ends
// in dotted decimal ("::ffff:192.0.2.1").
std::string ipv6Text(const Ip16& address);

}  // namespace ostrel
