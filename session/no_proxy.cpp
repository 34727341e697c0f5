/*
 * Parses a comma-separated list of proxy exemptions once, in the constructor, sorting its items
 * into networks, single addresses, zones and exact hosts. exempts() first asks whether the host is
 * an IP literal: an address is compared only with networks and addresses, a name only with zones
 * and hosts, so no name is resolved here.
 */
#include "session/no_proxy.h"

#include <algorithm>
#include <optional>

namespace ostrel {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string_view withoutTrailingDot(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

// A prefix length in decimal, at most `max`.
std::optional<unsigned> parsePrefixLength(std::string_view text, unsigned max) {
  // The limit of three characters also keeps the sum below from overflowing.
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Compares whole bytes first and then the leading bits of the next one: 100 bits are twelve full
// bytes and one under the mask 0xf0. Zero bits match every address.
bool samePrefix(const Ip16& a, const Ip16& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

NoProxyList::NoProxyList(std::string_view text) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trimmed(text.substr(0, comma));
    if (!item.empty()) {
      if (const auto slash = item.find('/'); slash != std::string_view::npos) {
        const std::string_view addressText = item.substr(0, slash);
        const bool v6 = addressText.find(':') != std::string_view::npos;
        const auto address = parseIpLiteral(addressText);
        const auto prefix = parsePrefixLength(item.substr(slash + 1), v6 ? 128 : 32);
        // An IPv4 prefix is shifted past the 96 bits that precede the address in its 16-byte form,
        // so /8 is stored as 104. An item with an unusable address or length is dropped.
        if (address && prefix) networks_.push_back({*address, v6 ? *prefix : *prefix + 96});
      } else if (const auto address = parseIpLiteral(item)) {
        addresses_.push_back(*address);
      } else if (item.starts_with("*.")) {
        std::string_view zone = withoutTrailingDot(item.substr(1));
        // For a bare "*." nothing is left after the trailing dot goes; putting a dot back keeps
        // every zone non-empty, which the substr(1) in exempts relies on.
        zones_.push_back(zone.starts_with('.') ? std::string(zone) : std::string(".").append(zone));
      } else {
        hosts_.emplace_back(withoutTrailingDot(item));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

bool NoProxyList::exempts(std::string_view host) const {
  if (const auto address = parseIpLiteral(host)) {
    const auto inNetwork = [&](const Network& n) {
      return samePrefix(n.address, *address, n.prefixBits);
    };
    return std::ranges::any_of(networks_, inNetwork) ||
           std::ranges::find(addresses_, *address) != addresses_.end();
  }
  const auto inZone = [&](const std::string& zone) {
    // The zone keeps its leading dot, so ".lan" matches "nas.lan" and, through the second test,
    // "lan" itself, but not "wlan".
    return host.ends_with(zone) || host == std::string_view(zone).substr(1);
  };
  return std::ranges::any_of(zones_, inZone) || std::ranges::find(hosts_, host) != hosts_.end();
}

}  // namespace ostrel
