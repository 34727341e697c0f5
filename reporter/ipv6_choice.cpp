/*
 * Picks the address for the IPv6 report. chooseIpv6Address takes a fresh listing at each call,
 * chooseIpv6 drops what fails qualifies and ranks the rest, and the winner is returned as text.
 */
#include "reporter/ipv6_choice.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstdint>

#include "reporter/address_choice.h"

namespace ostrel {
namespace {

// The states in which an address is not yet, no longer or never the host's own for good.
constexpr std::uint32_t kUnusable =
    IFA_F_TEMPORARY | IFA_F_DEPRECATED | IFA_F_TENTATIVE | IFA_F_DADFAILED;

constexpr Ip16 kUnspecified{};

bool linkLocal(const Ip16& a) {
  // The mask keeps the top two bits of the second byte, completing the /10: febf:: matches, fec0::
  // does not.
  return a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
}
bool multicast(const Ip16& a) {
  return a[0] == 0xff;
}
bool uniqueLocal(const Ip16& a) {
  return (a[0] & 0xfe) == 0xfc;
}

bool qualifies(const ListedAddress& listed) {
  const Ip16& a = listed.address;
  if (listed.ipv4 || ipv4Form(a)) return false;
  if (listed.scope != RT_SCOPE_UNIVERSE) return false;
  if (linkLocal(a) || multicast(a) || isLoopback(a) || a == kUnspecified) return false;
  if ((listed.flags & kUnusable) != 0) return false;
  // An address listed without a preferred lifetime counts as preferred for ever; only an explicit
  // 0 rules it out.
  return listed.preferredLifetime.value_or(kForeverLifetime) != 0;
}

}  // namespace

std::optional<Ip16> chooseIpv6(std::span<const ListedAddress> addresses) {
  std::optional<Ip16> firstUniqueLocal;
  for (const ListedAddress& listed : addresses) {
    if (!qualifies(listed)) continue;
    // A global address ends the search, while a unique-local one is only remembered: fd00::1
    // listed before 2001:db8::1 still loses.
    if (!uniqueLocal(listed.address)) return listed.address;
    if (!firstUniqueLocal) firstUniqueLocal = listed.address;
  }
  return firstUniqueLocal;
}

Result<std::string> chooseIpv6Address(const std::optional<std::string>& interface) {
  const auto addresses = listedAddresses(interface);
  if (!addresses) return std::unexpected(addresses.error());
  if (const auto chosen = chooseIpv6(*addresses)) return ipv6Text(*chosen);
  return std::unexpected(
      Error(interface ? "no IPv6 address found on " + *interface : "no IPv6 address found"));
}

}  // namespace ostrel
