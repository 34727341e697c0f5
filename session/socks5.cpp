/*
 * Opens a TCP connection to a SOCKS5 proxy and has the proxy connect it onward to the broker.
 * socks5Connect checks the broker's port, dials the proxy and hands the socket to exchange, which
 * greets, authenticates if the proxy asks for it, sends the request and reads the reply. Each step
 * depends on the previous reply having been read to its exact length, so the returned socket
 * stands at the first byte from the broker. The inner functions return bare error texts;
 * socks5Connect adds the endpoints in front and closes the socket after a failed exchange.
 */
#include "session/socks5.h"

#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "platform/ip_address.h"
#include "platform/url.h"

namespace ostrel {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kUserPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 255;
constexpr std::uint8_t kUserPasswordVersion = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

// A port from 1 to 65535 in decimal digits.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so the value never passes 655,359 and a long run of digits cannot
    // overflow it.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An IPv6 address in its usual short form: lower-case hexadecimal groups without leading
// zeros, the first longest run of two or more zero groups written as "::".
std::string ipv6Text(const Ip16& address) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = address[2 * i] << 8 | address[2 * i + 1];
  // A start of 8 means no run was found, as no group index equals it.
  std::size_t bestStart = 8, bestLength = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs; a single zero group is left
    // as "0".
    if (j - i >= 2 && j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string text;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own ++i steps over the run's last group. In 2001:db8::1 the run starts at 2
      // with length 5, so i becomes 6 and the next group written is 7.
      i += bestLength - 1;
      continue;
    }
    // No colon is added after "::", which already ends in one.
    if (!text.empty() && !text.ends_with(':')) text += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

// host ":" port as error texts show an endpoint: an IP literal in its usual form (IPv6 in
// brackets), a name as written; none when the port is not one from 1 to 65535.
std::optional<std::string> endpointText(std::string_view host, std::string_view port) {
  const auto number = parsePort(port);
  if (!number) return std::nullopt;
  // Written from the parsed number, so a port given as "01080" shows as 1080.
  const std::string portText = std::to_string(*number);
  if (const auto address = parseIpLiteral(host)) {
    if (const auto v4 = ipv4Form(*address)) return ipv4Text(*v4) + ":" + portText;
    return "[" + ipv6Text(*address) + "]:" + portText;
  }
  return joinHostPort(host, portText);
}

Error fail(std::string text) {
  return Error(std::move(text));
}

// Reads the address and port that end the proxy's reply and drops them. They must be consumed
// exactly: leftover bytes would be taken for the broker's first ones.
Error readBoundAddress(TcpSocket& proxy, std::uint8_t type) {
  // Room for the longest case, a 255-byte name and the two port bytes.
  std::array<std::uint8_t, 255 + 2> rest;
  std::size_t length = 0;
  switch (type) {
    case kAddressIpv4:
      length = 4 + 2;
      break;
    case kAddressIpv6:
      length = 16 + 2;
      break;
    case kAddressName: {
      std::array<std::uint8_t, 1> nameLength;
      if (Error e = proxy.readExact(nameLength); e.failed()) return e;
      length = nameLength[0] + 2u;
      break;
    }
    default:
      return fail("unknown address type " + std::to_string(type));
  }
  return proxy.readExact(std::span(rest).first(length));
}

Error authenticate(TcpSocket& proxy, const SocksCredentials& credentials) {
  const std::string& user = credentials.user;
  const std::string& password = credentials.password;
  // Each length travels in one byte, hence the limit of 255. An empty password is refused too,
  // which is what a proxy URL with a user but no password leads to. Nothing has been written at
  // this point.
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
    return fail("invalid username/password");
  }
  // Version, user length, user, password length, password: "ab" with "xyz" is sent as 1, 2, "ab",
  // 3, "xyz".
  std::vector<std::uint8_t> request{kUserPasswordVersion, static_cast<std::uint8_t>(user.size())};
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(static_cast<std::uint8_t>(password.size()));
  request.insert(request.end(), password.begin(), password.end());
  if (Error e = proxy.writeAll(request); e.failed()) return e;
  std::array<std::uint8_t, 2> reply;
  if (Error e = proxy.readExact(reply); e.failed()) return e;
  if (reply[0] != kUserPasswordVersion) return fail("invalid username/password version");
  if (reply[1] != 0) return fail("username/password authentication failed");
  return {};
}

// The greeting, the authentication the proxy chose and the CONNECT request with its reply.
Error exchange(TcpSocket& proxy, const std::optional<SocksCredentials>& credentials,
               std::string_view host, std::uint16_t port) {
  // Version, number of methods, then the methods. Even with credentials the proxy may choose no
  // authentication, and they are then not sent.
  const std::vector<std::uint8_t> greeting =
      credentials ? std::vector<std::uint8_t>{kVersion, 2, kNoAuthentication, kUserPassword}
                  : std::vector<std::uint8_t>{kVersion, 1, kNoAuthentication};
  if (Error e = proxy.writeAll(greeting); e.failed()) return e;
  std::array<std::uint8_t, 2> choice;
  if (Error e = proxy.readExact(choice); e.failed()) return e;
  if (choice[0] != kVersion)
    return fail("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == kNoAcceptableMethod) return fail("no acceptable authentication methods");
  if (credentials) {
    if (choice[1] == kUserPassword) {
      if (Error e = authenticate(proxy, *credentials); e.failed()) return e;
    } else if (choice[1] != kNoAuthentication) {
      return fail("unsupported authentication method " + std::to_string(choice[1]));
    }
  }

  std::vector<std::uint8_t> request{kVersion, kConnect, 0};
  // An IP literal goes out as raw address bytes; a name is sent as text for the proxy to resolve,
  // so the broker's name is not looked up here.
  if (const auto address = parseIpLiteral(host)) {
    if (const auto v4 = ipv4Form(*address)) {
      request.push_back(kAddressIpv4);
      request.insert(request.end(), v4->begin(), v4->end());
    } else {
      request.push_back(kAddressIpv6);
      request.insert(request.end(), address->begin(), address->end());
    }
  } else {
    if (host.size() > 255) return fail("FQDN too long");
    request.push_back(kAddressName);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  // High byte first: port 1080 goes out as 4, 56.
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (Error e = proxy.writeAll(request); e.failed()) return e;

  // Only the fixed head of the reply is read here: version, reply code, reserved byte and address
  // type. The type decides how many bytes readBoundAddress must still take.
  std::array<std::uint8_t, 4> reply;
  if (Error e = proxy.readExact(reply); e.failed()) return e;
  if (reply[0] != kVersion) return fail("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] != 0) return fail("unknown error " + socksReplyText(reply[1]));
  if (reply[2] != 0) return fail("non-zero reserved field");
  return readBoundAddress(proxy, reply[3]);
}

}  // namespace

std::string socksReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

Result<SocketPtr> socks5Connect(NameLookups& lookups, const ProxySettings& proxy,
                                std::string_view brokerHost, std::string_view brokerPort,
                                Clock::time_point deadline) {
  const auto proxyText = endpointText(proxy.host, proxy.port);
  const auto brokerText = endpointText(brokerHost, brokerPort);
  // Names both endpoints only when both ports are valid; otherwise the short form is used, as in
  // the invalid port error below.
  const std::string prefix = proxyText && brokerText
                                 ? "socks connect tcp " + *proxyText + "->" + *brokerText + ": "
                                 : std::string("socks connect tcp: ");
  const auto port = parsePort(brokerPort);
  // Refused before dialing, so a bad broker port costs no connection to the proxy.
  if (!port) return std::unexpected(Error(prefix + "invalid port " + std::string(brokerPort)));

  (void)lookups;  // the proxy's name is still looked up by dialTcp itself
  auto opened = dialTcp(proxy.host, proxy.port, deadline);
  if (!opened) return std::unexpected(Error(prefix + opened.error().text()));
  SocketPtr socket = std::move(*opened);
  // The same point in time bounds the dial and the handshake, so a slow dial leaves less time for
  // the exchange.
  socket->setDeadline(deadline);
  if (Error e = exchange(*socket, proxy.credentials, brokerHost, *port); e.failed()) {
    // A failed exchange can stop in the middle of a reply, which leaves the stream unusable for
    // the broker's traffic.
    socket->close();
    return std::unexpected(Error(prefix + e.text()));
  }
  return socket;
}

}  // namespace ostrel
