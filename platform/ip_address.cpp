#include "platform/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Ip16 mappedFromIpv4(const Ip4& v4) {
  Ip16 address{};
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin());
  std::copy(v4.begin(), v4.end(), address.begin() + 12);
  return address;
}

std::optional<Ip16> parseIpLiteral(std::string_view text) {
  // inet_pton reads a C string, so a NUL inside the text would cut it short.
  if (text.find_first_of(std::string_view("%[]\0", 4)) != std::string_view::npos) {
    return std::nullopt;
  }
  // A string_view need not end in a NUL, which inet_pton needs.
  const std::string literal(text);
  Ip4 v4{};
  if (inet_pton(AF_INET, literal.c_str(), v4.data()) == 1) return mappedFromIpv4(v4);
  Ip16 v6{};
  if (inet_pton(AF_INET6, literal.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

// All twelve prefix bytes must match, so "::1" has no IPv4 form.
std::optional<Ip4> ipv4Form(const Ip16& address) {
  if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.begin())) {
    return std::nullopt;
  }
  Ip4 v4{};
  std::copy(address.begin() + 12, address.end(), v4.begin());
  return v4;
}

std::string ipv4Text(const Ip4& address) {
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += '.';
    // The byte promotes to int, so 10 becomes "10", not a control character.
    text += std::to_string(address[i]);
  }
  return text;
}

std::string ipv6Text(const Ip16& address) {
  const auto mappedV4 = ipv4Form(address);
  // The groups written in hexadecimal: all eight, or the six before a mapped address's IPv4
  // part.
  const int groups = mappedV4 ? 6 : 8;
  int group[8];
  for (int i = 0; i < 8; ++i) group[i] = address[2 * i] << 8 | address[2 * i + 1];

  // The longest run of zero groups; a single zero group stays "0".
  int runStart = -1;
  int runLength = 1;
  for (int i = 0; i < groups;) {
    if (group[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < groups && group[end] == 0) ++end;
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end;
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < groups; ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (group[i] >> shift) & 0xf;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      text += kDigits[digit];
    }
  }
  if (mappedV4) {
    if (!text.ends_with(':')) text += ':';
    text += ipv4Text(*mappedV4);
  }
  return text;
}

}  // namespace ostrel
