#pragma once
// The hosts that reach the broker without the proxy: the list built from the no-proxy text
// and the match of a broker host against it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace ostrel {

class NoProxyList {
 public:
  // Builds the list from a comma-separated text. Items are trimmed of white space at both
  // ends and empty ones skipped. An item with a "/" is a network in CIDR notation (dropped
  // without notice when it does not parse); an IP address is an address entry; an item
  // beginning with "*." is a zone (".example.com", the "*" and one trailing "." removed);
  // anything else is a host name, one trailing "." removed.
  explicit NoProxyList(std::string_view text);

  // Whether `host` (a broker host without brackets or port) is exempt from the proxy. An IP
  // literal is matched against the networks and addresses only, an IPv4 address being equal
  // to its IPv4-mapped IPv6 form; a name against the zones, then the host names. Names are
  // compared byte for byte and never resolved.
  bool exempts(std::string_view host) const;

 private:
  struct Network {
    Ip16 address;
    unsigned prefixBits;  // of the 16-byte form: an IPv4 prefix counts 96 more
  };

  std::vector<Network> networks_;
  std::vector<Ip16> addresses_;
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

}  // namespace ostrel
