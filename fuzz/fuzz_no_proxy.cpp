// The no-proxy list from the environment, and the match of a broker host against it. The
// input is nine bytes for an IPv4 network check (network address, host address, prefix
// length), then two no-proxy texts and a host, separated by line feeds.
//
// Checked besides "no crash", by properties that hold for any list:
// - the list of two texts joined by "," exempts exactly what either text's list exempts;
// - a name is exempted by itself as the only item, also with a trailing "." and blanks around
//   it, and by the zone "*." and itself, which also exempts the names below it; never by itself
//   in other upper and lower case;
// - an IPv4 network exempts exactly the addresses whose first prefix-length bits are its own,
//   written plainly or in the IPv4-mapped IPv6 form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/ip_address.h"
#include "session/no_proxy.h"

namespace {

using ostrel::NoProxyList;
using ostrel::fuzz::check;
using ostrel::fuzz::quoted;

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

bool exempts(std::string_view text, std::string_view host) {
  return NoProxyList(text).exempts(host);
}

std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

void checkUnion(std::string_view first, std::string_view second, std::string_view host) {
  const bool either = exempts(first, host) || exempts(second, host);
  const std::string joined = std::string(first) + "," + std::string(second);
  check(exempts(joined, host) == either,
        "two texts joined by a comma exempt what either of them exempts",
        quoted(joined) + " host " + quoted(host));
}

// A host that is a name as an item of the list would keep it, also with a "." appended: not
// empty, no comma, no blank at either end, no "/", no trailing ".", not starting with "*.",
// not "*" and not an IP literal.
bool plainName(std::string_view host) {
  return !host.empty() && host.find_first_of(",/") == std::string_view::npos &&
         kWhiteSpace.find(host.front()) == std::string_view::npos &&
         kWhiteSpace.find(host.back()) == std::string_view::npos && !host.ends_with('.') &&
         !host.starts_with("*.") && host != "*" && !ostrel::parseIpLiteral(host);
}

std::string caseSwapped(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

void checkName(std::string_view host) {
  if (!plainName(host)) return;
  const std::string name(host);
  check(exempts(name, host), "a name exempts itself", quoted(name));
  check(exempts(" \t" + name + ". ", host), "a name with a trailing dot and blanks exempts itself",
        quoted(name));
  check(exempts("*." + name, host), "a zone exempts its own domain", quoted(name));
  check(exempts("*." + name + ".", "x." + name), "a zone exempts the names below it", quoted(name));
  check(!exempts("*." + name, "x" + name) || name.starts_with('.'),
        "a zone does not exempt a name that merely ends with its domain", quoted(name));
  const std::string swapped = caseSwapped(name);
  if (swapped != name) {
    check(!exempts(name, swapped) && !exempts("*." + name, swapped),
          "names are compared byte for byte", quoted(name));
  }
}

std::string dotted(std::span<const std::uint8_t> four) {
  return std::to_string(four[0]) + "." + std::to_string(four[1]) + "." + std::to_string(four[2]) +
         "." + std::to_string(four[3]);
}

void checkIpv4Network(std::span<const std::uint8_t> network, std::span<const std::uint8_t> host,
                      unsigned prefix) {
  bool inside = true;
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((network[bit / 8] & mask) != (host[bit / 8] & mask)) inside = false;
  }
  const std::string text = dotted(network) + "/" + std::to_string(prefix);
  const std::string hostText = dotted(host);
  check(exempts(text, hostText) == inside, "an IPv4 network holds the addresses of its prefix",
        text + " host " + hostText);
  check(exempts(text, "::ffff:" + hostText) == inside,
        "an IPv4 network holds the IPv4-mapped forms of its addresses", text + " host " + hostText);
  check(exempts(hostText, "::ffff:" + hostText) && exempts("::ffff:" + hostText, hostText),
        "an IPv4 address equals its IPv4-mapped form", hostText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Input input(std::span(data, size));
  const auto network = input.take(4);
  const auto hostAddress = input.take(4);
  const unsigned prefix = input.byte() % 33;
  if (network.size() == 4 && hostAddress.size() == 4) {
    checkIpv4Network(network, hostAddress, prefix);
  }

  std::string_view text = ostrel::fuzz::asText(input.rest());
  const std::string_view first = nextLine(text);
  const std::string_view second = nextLine(text);
  const std::string_view host = text;

  check(exempts(first, host) == exempts(first, host), "a match is the same every time");
  checkUnion(first, second, host);
  checkName(host);
  return 0;
}
