/*
 * Picks the address to report by walking the listed addresses in order and taking the first that
 * fits, so the listing's order decides between several. An interface that does not exist and one
 * without a usable address end in different errors.
 */
#include "reporter/address_choice.h"

#include <utility>
#include <vector>

namespace ostrel {

bool isLoopback(const Ip16& address) {
  if (auto v4 = ipv4Form(address)) return (*v4)[0] == 127;
  constexpr Ip16 kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback;
}

Result<std::vector<ListedAddress>> listedAddresses(const std::optional<std::string>& interface) {
  if (!interface) return listInterfaceAddresses();
  auto listed = listAddressesOf(*interface);
  if (!listed) return std::unexpected(listed.error());
  // The listing succeeded but holds no value: the interface is unknown, unlike one with an empty
  // list.
  if (!*listed) return std::unexpected(Error("no interface named " + *interface));
  return std::move(**listed);
}

Result<std::string> chooseIpv4Address(const std::optional<std::string>& interface) {
  const auto addresses = listedAddresses(interface);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& entry : *addresses) {
    if (isLoopback(entry.address)) continue;
    // An address with no IPv4 form is passed over, and the search goes on.
    if (auto v4 = ipv4Form(entry.address)) return ipv4Text(*v4);
  }
  return std::unexpected(
      Error(interface ? "no IP address found on " + *interface : "no IP address found"));
}

}  // namespace ostrel
