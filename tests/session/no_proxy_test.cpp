// Which broker hosts a no-proxy text exempts from the proxy.

#include "session/no_proxy.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct NoProxyCase {
  const char* text;
  const char* host;
  bool exempt;
};

const NoProxyCase kCases[] = {
    // Zones: "*." and a domain exempt the domain itself and every name below it.
    {"*.example.com", "example.com", true},
    {"*.example.com", "broker.example.com", true},
    {"*.example.com", "a.b.example.com", true},
    {"*.example.com", "example.com.org", false},
    {"*.example.com", "badexample.com", false},
    {"*.example.com.", "broker.example.com", true},
    {"*.example.com", "EXAMPLE.COM", false},
    // A leading "." without "*" makes a host name entry, matched only as spelled.
    {".example.com", "broker.example.com", false},
    {".example.com", "example.com", false},
    {".example.com", ".example.com", true},
    // Host names: exact, byte for byte; one trailing "." dropped.
    {"localhost", "localhost", true},
    {"localhost", "LocalHost", false},
    {"LOCALHOST", "localhost", false},
    {"example.com", "broker.example.com", false},
    {"localhost.", "localhost", true},
    {"*", "localhost", false},
    {"*", "*", true},
    {"localhost:1883", "localhost", false},
    // White space, empty items and networks that do not parse.
    {" \tlocalhost. ", "localhost", true},
    {"other, , localhost", "localhost", true},
    {",,", "localhost", false},
    {" localhost. , ,10.0.0.0/33", "localhost", true},
    {"10.0.0.0/33", "10.1.2.3", false},
    {"10.0.0.0/8x", "10.1.2.3", false},
    {"10.0.0.0/", "10.1.2.3", false},
    {"ten/8", "10.1.2.3", false},
    {"2001:db8::/129", "2001:db8::1", false},
    // Networks hold IP literals only; a name is never resolved.
    {"10.0.0.0/8", "10.1.2.3", true},
    {"10.0.0.0/8", "11.1.2.3", false},
    {"10.0.0.0/8", "::ffff:10.1.2.3", true},
    {"10.0.0.0/8", "localhost", false},
    {"127.0.0.0/8", "localhost", false},
    {"10.1.2.0/23", "10.1.3.255", true},
    {"10.1.2.0/23", "10.1.4.0", false},
    {"0.0.0.0/0", "192.0.2.1", true},
    {"0.0.0.0/0", "2001:db8::1", false},
    {"::ffff:10.0.0.0/104", "10.9.9.9", true},
    {"2001:db8::/32", "2001:db8:1::5", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"::/0", "2001:db8::1", true},
    // Addresses: equal as addresses, an IPv4 address equal to its IPv4-mapped form.
    {"10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "10.1.2.4", false},
    {"::ffff:10.1.2.3", "10.1.2.3", true},
    {"10.1.2.3", "::ffff:10.1.2.3", true},
    {"2001:db8::1", "2001:DB8:0:0::1", true},
    {"[2001:db8::1]", "2001:db8::1", false},
    {"127.0.0.1", "localhost", false},
    // An IP literal is not matched against names, nor a name against addresses.
    {"10.1.2.3", "ten.example", false},
    {"*.3", "10.1.2.3", false},
    {"10.1.2.3.", "10.1.2.3", false},
};

TEST(NoProxyList, ExemptsAsTheTextSays) {
  for (const NoProxyCase& c : kCases) {
    EXPECT_EQ(NoProxyList(c.text).exempts(c.host), c.exempt)
        << "text \"" << c.text << "\", host \"" << c.host << "\"";
  }
}

}  // namespace
}  // namespace ostrel
