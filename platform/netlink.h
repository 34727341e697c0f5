#pragma once
// Listing the host's interface addresses over rtnetlink (NETLINK_ROUTE).
//
// One address dump (RTM_GETADDR) and then one interface dump (RTM_GETLINK, without the
// interfaces' statistics), both for all families, each over a fresh socket that is closed
// before the listing returns. The two are taken again, up to kListingTakes times in all, while
// they do not show one consistent view: the kernel marked a reply of either as interrupted
// (NLM_F_DUMP_INTR), or an address names an interface missing from the interface dump.
// Errors read "route ip+net: " followed by "netlinkrib: <cause>" (a failed socket call, a
// foreign reply, or the error the kernel ended a dump with, in the wording of errnoText),
// "parsenetlinkmessage: invalid argument", "parsenetlinkrouteattr: invalid argument" or "no
// such network interface"; when the last take is still inconsistent, its "no such network
// interface", or "netlinkrib: interrupted system call" when its dumps walked but were
// interrupted. No other failure is taken again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ip_address.h"

namespace ostrel {

struct ListedAddress {
  Ip16 address;  // IPv4 in the mapped form
  Ip16 mask{};   // the prefix as a mask: first 4 bytes for IPv4, all 16 for IPv6
  bool ipv4 = false;
  int prefixLength = 0;
  // The address's state as the kernel tells it, for either family: what the choice of an
  // IPv6 address looks at.
  std::uint8_t scope = 0;  // ifa_scope: RT_SCOPE_UNIVERSE (0), RT_SCOPE_LINK, RT_SCOPE_HOST, ...
  // IFA_F_* (temporary, tentative, deprecated, ...): the message's IFA_FLAGS attribute, which
  // carries the flags beyond the header's 8 bits, or the header's ifa_flags without one.
  std::uint32_t flags = 0;
  // Seconds the address stays preferred (0: deprecated; kForeverLifetime: for ever), from the
  // message's IFA_CACHEINFO; none without one.
  std::optional<std::uint32_t> preferredLifetime;

  friend bool operator==(const ListedAddress&, const ListedAddress&) = default;
};

inline constexpr int kListingTakes = 3;
// The lifetime of an address that never expires (INFINITY_LIFE_TIME).
inline constexpr std::uint32_t kForeverLifetime = 0xffffffff;

// Every address of every interface, in the order of the address dump.
Result<std::vector<ListedAddress>> listInterfaceAddresses();
// The addresses of the one interface whose name (IFLA_IFNAME) is `name`, in the order of the
// address dump, by the same takes and with the same errors; std::nullopt when the interface
// dump names no such interface.
Result<std::optional<std::vector<ListedAddress>>> listAddressesOf(std::string_view name);

// One dump of `type` (RTM_GETADDR or RTM_GETLINK) for all families over a fresh routing socket:
// the reply datagrams, concatenated, up to and including the one that holds the dump's end
// (NLMSG_DONE, or NLMSG_ERROR when the kernel refused the request); or the error code of a
// failed socket call, EINVAL for a short or foreign reply. The code an end carries is left to
// the listing. Each datagram is taken whole: a dump in which one did not fit the receive
// buffer is taken again, peeking at each datagram's size before receiving it.
std::expected<std::vector<std::uint8_t>, int> dumpRoutingTable(std::uint16_t type);
// The same with a receive buffer of `bufferSize` bytes instead of the 32 KiB that every
// datagram of these dumps fits in unless an interface's message is longer; tests make it
// small.
std::expected<std::vector<std::uint8_t>, int> dumpRoutingTable(std::uint16_t type,
                                                               std::size_t bufferSize);
using RoutingTableDump =
    std::function<std::expected<std::vector<std::uint8_t>, int>(std::uint16_t)>;

// The listing over `dump`, which tests and the fuzz target script. A dump whose end (its first
// NLMSG_DONE or NLMSG_ERROR) carries an error code fails the listing at once with that code.
Result<std::vector<ListedAddress>> listInterfaceAddresses(const RoutingTableDump& dump);
Result<std::optional<std::vector<ListedAddress>>> listAddressesOf(const RoutingTableDump& dump,
                                                                  std::string_view name);

// The pure steps behind the listing, exposed for crafted-byte tests and fuzzing.
struct NetlinkMessage {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t pid = 0;
  std::span<const std::uint8_t> payload;  // the bytes after the 16-byte header
};

// Splits collected reply bytes into messages by the netlink rules.
Result<std::vector<NetlinkMessage>> splitNetlinkMessages(std::span<const std::uint8_t> bytes);

// Walks the address messages up to the first NLMSG_DONE against the interfaces named by the
// RTM_NEWLINK messages of the link dump.
Result<std::vector<ListedAddress>> addressesFromDumps(const std::vector<NetlinkMessage>& addrs,
                                                      const std::vector<NetlinkMessage>& links);
// The same walk keeping the addresses of the interface named `name` alone; std::nullopt when
// the link dump names no such interface.
Result<std::optional<std::vector<ListedAddress>>> addressesOfFromDumps(
    const std::vector<NetlinkMessage>& addrs, const std::vector<NetlinkMessage>& links,
    std::string_view name);

// Whether one notification datagram of the kernel's address and interface groups calls for a
// new listing: it holds an RTM_NEWADDR, RTM_DELADDR, RTM_NEWLINK or RTM_DELLINK message, an
// RTM_NEWLINK that only carries a wireless event (IFLA_WIRELESS: a scan's results, a station
// that came or went) left aside. A datagram that does not split into whole messages, or whose
// interface message does not, counts as one: what it held cannot be told.
bool announcesChange(std::span<const std::uint8_t> datagram);

// One address or interface message of a notification datagram, or of a dump, as the address
// watcher reads it.
struct RouteNotice {
  enum class Kind { kAddressAdded, kAddressRemoved, kLinkChanged, kLinkRemoved };
  Kind kind = Kind::kAddressAdded;
  int interfaceIndex = 0;
  // Addresses: the one the listing would give (IPv4 in the mapped form), its family and prefix.
  Ip16 address{};
  bool ipv4 = false;
  int prefixLength = 0;
  // Interfaces: the flags (IFF_UP, IFF_RUNNING...) and the name (IFLA_IFNAME up to its NUL;
  // empty when the message carries none).
  unsigned flags = 0;
  std::string name;
  // Addresses: their state, as ListedAddress has it (flags IFA_F_*, preferred lifetime).
  std::uint32_t addressFlags = 0;
  std::optional<std::uint32_t> preferredLifetime{};

  friend bool operator==(const RouteNotice&, const RouteNotice&) = default;
};

// Appends the notices of one datagram (or of collected dump bytes) to `notices`, in order:
// RTM_NEWADDR and RTM_DELADDR of IPv4 and IPv6 addresses, RTM_NEWLINK and RTM_DELLINK.
// Passed over: other message types, addresses of other families or without an address of
// their family's length, and an RTM_NEWLINK that only carries a wireless event (IFLA_WIRELESS).
// False when the bytes do not split into whole messages, or an address or interface message
// does not split into whole attributes: what they held cannot be told (the notices before the
// fault have been appended).
bool readNotices(std::span<const std::uint8_t> bytes, std::vector<RouteNotice>& notices);

}  // namespace ostrel
