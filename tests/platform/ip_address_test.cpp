#include "platform/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {
namespace {

using namespace std::string_view_literals;

constexpr Ip16 kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr Ip16 kDocumentation6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Builds the expected value by hand, ten zero bytes, two 0xff and the address, so that the tests
// don't lean on mappedFromIpv4 for it.
Ip16 mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(IpAddress, MappedFromIpv4PutsTheFourBytesBehindTheMappedPrefix) {
  EXPECT_EQ(mappedFromIpv4({192, 0, 2, 1}), mapped(192, 0, 2, 1));
  EXPECT_EQ(mappedFromIpv4({0, 0, 0, 0}), mapped(0, 0, 0, 0));
}

TEST(IpAddress, ParsesLiteralsOfBothFamilies) {
  struct Case {
    std::string_view text;
    std::optional<Ip16> expected;
  };
  // Dotted, mapped and hexadecimal spellings of one address must give the same bytes: in
  // "::FFFF:c000:201", c0 00 is 192.0 and 02 01 is 2.1. The NUL case needs the sv suffix, since a
  // view made from a plain literal would end at the NUL and hold a valid address.
  const Case cases[] = {
      {"10.0.0.1", mapped(10, 0, 0, 1)},
      {"255.255.255.255", mapped(255, 255, 255, 255)},
      {"0.0.0.0", mapped(0, 0, 0, 0)},
      {"::ffff:192.0.2.1", mapped(192, 0, 2, 1)},
      {"::FFFF:c000:201", mapped(192, 0, 2, 1)},
      {"::1", kLoopback6},
      {"2001:db8::1", kDocumentation6},
      {"::", Ip16{}},
      // Not literals of either family.
      {"", std::nullopt},
      {"localhost", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1 ", std::nullopt},
      {"10.0.0.1/24", std::nullopt},
      {"10.0.0.1:80", std::nullopt},
      {"::g", std::nullopt},
      {"1::2::3", std::nullopt},
      // Brackets and zones belong to other notations.
      {"[::1]", std::nullopt},
      {"::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%25eth0", std::nullopt},
      // A NUL must not cut the text short.
      {"10.0.0.1\0junk"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the text in a failure, as the compared values are only bytes.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseIpLiteral(c.text), c.expected);
  }
}

TEST(IpAddress, Ipv4FormExistsOnlyForMappedAddresses) {
  struct Case {
    Ip16 address;
    std::optional<Ip4> expected;
  };
  const Case cases[] = {
      {mapped(10, 1, 2, 3), Ip4{10, 1, 2, 3}},
      {mapped(0, 0, 0, 0), Ip4{0, 0, 0, 0}},
      {kLoopback6, std::nullopt},
      {Ip16{}, std::nullopt},
      {kDocumentation6, std::nullopt},
      // One byte off the mapped prefix.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}, std::nullopt},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xff, 1, 2, 3, 4}, std::nullopt},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4}, std::nullopt},
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv4Form(c.address), c.expected);
  }
}

TEST(IpAddress, Ipv4TextHasNoLeadingZeros) {
  struct Case {
    Ip4 address;
    std::string_view expected;
  };
  const Case cases[] = {
      {{10, 0, 0, 1}, "10.0.0.1"},     {{255, 255, 255, 255}, "255.255.255.255"},
      {{0, 0, 0, 0}, "0.0.0.0"},       {{192, 168, 1, 20}, "192.168.1.20"},
      {{100, 20, 3, 0}, "100.20.3.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ipv4Text(c.address), c.expected);
  }
}

TEST(IpAddress, TextParsedAndPrintedAgainIsUnchanged) {
  for (std::string_view text : {"10.0.0.1", "192.168.1.20", "0.0.0.0", "255.255.255.255"}) {
    const std::optional<Ip16> address = parseIpLiteral(text);
    ASSERT_TRUE(address) << text;
    const std::optional<Ip4> v4 = ipv4Form(*address);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(v4) << text;
    EXPECT_EQ(ipv4Text(*v4), text);
  }
}

// The canonical text a subscriber compares addresses by: RFC 5952's rules, each case one rule.
TEST(IpAddress, Ipv6TextIsTheCanonicalOne) {
  struct Case {
    std::string_view literal;  // any text inet_pton takes
    std::string_view expected;
  };
  const Case cases[] = {
      {"2001:db8::7", "2001:db8::7"},
      // Lower case, leading zeros dropped, a zero group written "0".
      {"2001:0DB8:00AB:000c:0000:0000:0000:0007", "2001:db8:ab:c::7"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      // One zero group alone is no run.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},
      // The longest run, and the first of two equally long ones.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      // Runs at either end, and all of it.
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fd00:0:0:0:0:0:0:0", "fd00::"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"::", "::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"fe80::1:2:3:4", "fe80::1:2:3:4"},
      // Groups of one to four digits.
      {"1:20:300:4000:a:b0:c00:d000", "1:20:300:4000:a:b0:c00:d000"},
      // An IPv4-mapped address keeps its dotted tail.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      // Which the compatible form, deprecated, does not.
      {"::192.0.2.1", "::c000:201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.literal));
    const std::optional<Ip16> address = parseIpLiteral(c.literal);
    ASSERT_TRUE(address);
    EXPECT_EQ(ipv6Text(*address), c.expected);
    // The text reads back as the same address.
    EXPECT_EQ(parseIpLiteral(ipv6Text(*address)), address);
  }
}

}  // namespace
}  // namespace ostrel
