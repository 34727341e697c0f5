#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel {
namespace {

struct Parsed {
  std::string_view text;
  std::string_view scheme;
  bool hasUserInfo;
  std::string_view user;
  bool hasPassword;
  std::string_view password;
  std::string_view host;
  std::string_view port;
  std::string_view path = "";
  std::string_view query = "";
  std::string_view fragment = "";
};

TEST(Url, ParsesTheComponents) {
  const Parsed cases[] = {
      {"tcp://localhost:1883", "tcp", false, "", false, "", "localhost", "1883"},
      {"tcp://127.0.0.1:1883", "tcp", false, "", false, "", "127.0.0.1", "1883"},
      {"tcp://[::1]:1883", "tcp", false, "", false, "", "::1", "1883"},
      {"tcp://[2001:db8::1]", "tcp", false, "", false, "", "2001:db8::1", ""},
      {"tcp://[::ffff:192.0.2.1]:1", "tcp", false, "", false, "", "::ffff:192.0.2.1", "1"},
      {"socks5://user:p%40ss@proxy:1080", "socks5", true, "user", true, "p@ss", "proxy", "1080"},
      {"SOCKS5://192.0.2.1", "socks5", false, "", false, "", "192.0.2.1", ""},
      {"socks5h://u@h:1", "socks5h", true, "u", false, "", "h", "1"},
      {"socks5://:@h", "socks5", true, "", true, "", "h", ""},
      {"socks5://@h", "socks5", true, "", false, "", "h", ""},
      // A password may hold ':'; escapes decode in both halves, in either case of hex digit.
      {"socks5://u:a:b@h", "socks5", true, "u", true, "a:b", "h", ""},
      {"socks5://us%65r:a%3Ab%2f@h", "socks5", true, "user", true, "a:b/", "h", ""},
      {"socks5://%F0%9F%94%91:x@h", "socks5", true, "\xF0\x9F\x94\x91", true, "x", "h", ""},
      {"tcp://ex%41mple.com:1", "tcp", false, "", false, "", "exAmple.com", "1"},
      // The host keeps its case; an empty port and an empty host are allowed.
      {"tcp://Broker.Example:", "tcp", false, "", false, "", "Broker.Example", ""},
      {"tcp://", "tcp", false, "", false, "", "", ""},
      {"a+b-c.d://h", "a+b-c.d", false, "", false, "", "h", ""},
      {"http://h:8/a/b?x=1&y=%20#frag", "http", false, "", false, "", "h", "8", "/a/b", "x=1&y=%20",
       "frag"},
      {"tcp://h?q/?", "tcp", false, "", false, "", "h", "", "", "q/?"},
      {"tcp://h#", "tcp", false, "", false, "", "h", ""},
      // Without "//" there is no authority, only a path.
      {"mailto:user@example.com", "mailto", false, "", false, "", "", "", "user@example.com"},
      {"localhost:1080", "localhost", false, "", false, "", "", "", "1080"},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hasUserInfo, c.hasUserInfo);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->hasPassword, c.hasPassword);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
  }
}

TEST(Url, RejectsWhatIsNotAUrlNamingTheProblem) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "missing scheme in URL"},
      {"localhost", "missing scheme in URL"},
      {"", "missing scheme in URL"},
      {":1883", "missing scheme in URL"},
      {"//h:1883", "missing scheme in URL"},
      {"/a:b", "missing scheme in URL"},
      {"1tcp://h", "missing scheme in URL"},
      {"tc_p://h", "invalid character in URL scheme"},
      {"tcp://host:port", "invalid port in URL"},
      {"tcp://h:-1", "invalid port in URL"},
      {"tcp://h:1883 ", "invalid port in URL"},
      {"tcp://[::1]:x", "invalid port in URL"},
      {"tcp://ho st:1", "invalid character in URL host"},
      {"tcp://::1:1883", "invalid character in URL host"},
      {"tcp://h\xC3\xA9", "invalid character in URL host"},
      {"tcp://[::1]x", "invalid character in URL host"},
      {"tcp://h[::1]", "invalid character in URL host"},
      {"tcp://[::1", "missing ']' in URL host"},
      {"tcp://[::g]:1", "invalid IPv6 address in URL host"},
      {"tcp://[192.0.2.1]", "invalid IPv6 address in URL host"},
      {"tcp://[fe80::1%25eth0]:1", "invalid IPv6 address in URL host"},
      {"tcp://[]", "invalid IPv6 address in URL host"},
      {"tcp://h%zz", "invalid percent-escape in URL host"},
      {"tcp://h%4", "invalid percent-escape in URL host"},
      {"tcp://h%", "invalid percent-escape in URL host"},
      {"socks5://u%g1:p@h", "invalid percent-escape in URL user information"},
      {"socks5://u<:p@h", "invalid character in URL user information"},
      {"socks5://a@b@h", "invalid character in URL user information"},
      {"http://h/a b", "invalid character in URL path"},
      {"http://h/%zz", "invalid percent-escape in URL path"},
      {"http://h/?a b", "invalid character in URL query"},
      {"http://h/#a#b", "invalid character in URL fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Result<Url> url = parseUrl(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.error);
  }
}

TEST(Url, ErrorTextsNeverShowThePassword) {
  for (std::string_view text : {
           "socks5://u:Secret123@h:port",
           "socks5://u:Secret123@ho st:1080",
           "socks5://u:Secret123@[::1",
           "socks5://u:Secret123%zz@h",
           "socks5://u:Secret 123@h",
           "socks5://u:Secret123@h/a b",
           "socks5://u:Secret123@h?%",
       }) {
    SCOPED_TRACE(std::string(text));
    const Result<Url> url = parseUrl(text);
    ASSERT_FALSE(url);
    EXPECT_FALSE(url.error().text().empty());
    EXPECT_EQ(url.error().text().find("Secret"), std::string::npos) << url.error().text();
  }
}

TEST(Url, JoinHostPortBracketsIpv6Hosts) {
  struct Case {
    std::string_view host;
    std::string_view port;
    std::string_view expected;
  };
  const Case cases[] = {
      {"localhost", "1883", "localhost:1883"},
      {"192.0.2.1", "1080", "192.0.2.1:1080"},
      {"::1", "1883", "[::1]:1883"},
      {"2001:db8::1", "", "[2001:db8::1]:"},
      {"", "1080", ":1080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.expected);
  }
}

TEST(Url, ParsedHostAndPortJoinBackToTheEndpoint) {
  for (std::string_view endpoint : {"localhost:1883", "127.0.0.1:1883", "[::1]:1883"}) {
    const Result<Url> url = parseUrl("tcp://" + std::string(endpoint));
    ASSERT_TRUE(url) << endpoint;
    EXPECT_EQ(joinHostPort(url->host, url->port), endpoint);
  }
}

}  // namespace
}  // namespace ostrel
