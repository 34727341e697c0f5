#pragma once
// Reaching the broker through a SOCKS5 proxy (RFC 1928), with user name and password
// authentication (RFC 1929) when the proxy URL carries credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/tcp.h"
#include "session/name_lookups.h"

namespace ostrel {

struct SocksCredentials {
  std::string user;
  std::string password;  // never written to an error text

  friend bool operator==(const SocksCredentials&, const SocksCredentials&) = default;
};

struct ProxySettings {
  std::string host;  // resolved locally; without the brackets of an IPv6 literal
  std::string port;
  // Present when the proxy URL has user information: methods 0 and 2 are offered, else 0
  // alone.
  std::optional<SocksCredentials> credentials;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The text of a reply code other than 0 ("connection refused", "unknown code: 9").
std::string socksReplyText(std::uint8_t code);

// Opens a TCP connection to the proxy (its name looked up through `lookups`) and asks it to CONNECT
// to brokerHost:brokerPort. A name is sent to the proxy as written, never resolved here. The open
// and the exchange are bounded by `deadline`, which is left set on the socket handed back. On
// failure the connection to the proxy is closed and the error reads
//   "socks connect tcp <proxy>-><broker>: <cause>"
// or "socks connect tcp: <cause>" when either address has no port from 1 to 65535.
Result<SocketPtr> socks5Connect(NameLookups& lookups, const ProxySettings& proxy,
                                std::string_view brokerHost, std::string_view brokerPort,
                                Clock::time_point deadline);

}  // namespace ostrel
