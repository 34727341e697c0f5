// URL parsing, as the broker address and the proxy URL from the environment go through it. The
// input is the URL text.
//
// Checked besides "no crash": a URL that parses is written back from its parts (user
// information, host percent-encoded; an IPv6 host in brackets) and parses again to the very
// same parts; the scheme comes out lower-cased and the port as digits; and an error text never
// carries the user information, which may hold a password. The same text taken as the proxy URL
// gives proxy settings exactly when it parses with the scheme socks5 or socks5h, and then
// the URL's host (127.0.0.1 when empty), its port (1080 when none) and its credentials. Taken
// as a broker list, the text gives brokers whose port is set and whose text masks the password,
// or an error that never shows an entry's password, nor anything that stands before the last
// '@' of an entry (after its "://"), however a '/', '?' or '#' there split the URL.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/url.h"
#include "session/broker_list.h"
#include "session/proxy_route.h"

namespace {

using ostrel::Url;
using ostrel::fuzz::check;
using ostrel::fuzz::quoted;

// Unreserved characters and sub-delimiters stand as they are in user information and a host.
std::string percentEncoded(std::string_view text) {
  return ostrel::percentEncoded(text, "-._~!$&'()*+,;=");
}

bool isIpv6Literal(const std::string& host) {
  unsigned char bytes[16];
  return host.find(':') != std::string::npos &&
         std::all_of(host.begin(), host.end(),
                     [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                              (c >= 'A' && c <= 'F') || c == ':' || c == '.';
                     }) &&
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// The URL written back from its parts.
std::string recomposed(const Url& url) {
  std::string text = url.scheme + ":";
  const bool authority =
      url.hasUserInfo || !url.host.empty() || !url.port.empty() || url.path.starts_with("//");
  if (authority) {
    text += "//";
    if (url.hasUserInfo) {
      text += percentEncoded(url.user);
      if (url.hasPassword) text += ":" + percentEncoded(url.password);
      text += "@";
    }
    text += isIpv6Literal(url.host) ? "[" + url.host + "]" : percentEncoded(url.host);
    if (!url.port.empty()) text += ":" + url.port;
  }
  text += url.path;
  if (!url.query.empty()) text += "?" + url.query;
  if (!url.fragment.empty()) text += "#" + url.fragment;
  return text;
}

bool sameParts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.hasUserInfo == b.hasUserInfo && a.user == b.user &&
         a.hasPassword == b.hasPassword && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// The user information of a text that looks like scheme "://" userinfo "@" host.
std::string_view userInfoOf(std::string_view text) {
  const std::size_t start = text.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

void checkProxySettings(const ostrel::Result<Url>& url, std::string_view text) {
  const auto proxy = ostrel::proxySettingsFromUrl(text);
  const bool socks = url && (url->scheme == "socks5" || url->scheme == "socks5h");
  check(proxy.has_value() == socks, "a proxy URL is used exactly when it is a socks5 URL");
  if (!proxy) return;
  check(proxy->host == (url->host.empty() ? "127.0.0.1" : url->host),
        "the proxy host is the URL's");
  check(proxy->port == (url->port.empty() ? "1080" : url->port), "the proxy port is the URL's");
  check(proxy->credentials.has_value() == url->hasUserInfo,
        "credentials exactly with user information");
  if (proxy->credentials) {
    check(proxy->credentials->user == url->user &&
              proxy->credentials->password == (url->hasPassword ? url->password : ""),
          "the credentials are the URL's user and password");
  }
}

// A password that stands nowhere else in the text, and in no error text of the daemon's own.
constexpr std::string_view kCanary = "Qz7canaryPw";

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Each entry's password in turn replaced by the canary: the list's error, if it has one, never
// shows it. (The input's own password is not looked for in the error: the fuzzer readily makes a
// password of the error's own words, ": invalid cha" among them.)
void checkPasswordsNeverShown(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view userInfo = userInfoOf(text.substr(start, comma - start));
    start = comma + 1;
    const std::size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) continue;
    const std::size_t from = static_cast<std::size_t>(userInfo.data() - text.data()) + colon + 1;
    std::string masked(text.substr(0, from));
    masked += kCanary;
    masked += text.substr(from + userInfo.size() - colon - 1);
    if (occurrences(masked, kCanary) != 1) continue;
    const auto brokers = ostrel::parseBrokerList(masked, "OSTREL_BROKER", true);
    if (brokers) continue;
    const std::string& error = brokers.error().text();
    check(error.find(kCanary) == std::string::npos,
          "a broker list's error never carries an entry's password", quoted(error));
  }
}

// A canary of digits, for what may be taken for a port.
constexpr std::string_view kDigitCanary = "8031415926";

// The list's error, if `listed` has one, never shows `canary`, which stands once in it.
void checkCanaryNeverShown(const std::string& listed, std::string_view canary) {
  if (occurrences(listed, canary) != 1) return;
  const auto brokers = ostrel::parseBrokerList(listed, "OSTREL_BROKER", true);
  if (brokers) return;
  const std::string& error = brokers.error().text();
  check(error.find(canary) == std::string::npos,
        "a broker list's error never shows what stands before an entry's last '@'",
        quoted(listed) + ": " + quoted(error));
}

// In each entry with an '@' after its first "://", a canary put in turn just after the "://",
// just after the first ':' that follows it, and just before the last '@': where the user meant
// the user name and the password to be, whether or not RFC 3986 reads them so.
void checkBeforeLastAtNeverShown(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, comma - start);
    const std::size_t entryStart = start;
    start = comma + 1;
    const std::size_t slashes = entry.find("://");
    const std::size_t lastAt = entry.rfind('@');
    if (slashes == std::string_view::npos || lastAt == std::string_view::npos ||
        lastAt < slashes + 3) {
      continue;
    }
    const std::size_t colon = entry.find(':', slashes + 3);
    for (const std::size_t at :
         {slashes + 3, colon == std::string_view::npos ? lastAt : colon + 1, lastAt}) {
      if (at > lastAt) continue;
      for (const std::string_view canary : {kCanary, kDigitCanary}) {
        std::string listed(text.substr(0, entryStart + at));
        listed += canary;
        listed += text.substr(entryStart + at);
        checkCanaryNeverShown(listed, canary);
      }
    }
  }
}

void checkBrokerList(std::string_view text) {
  checkPasswordsNeverShown(text);
  checkBeforeLastAtNeverShown(text);
  const auto brokers = ostrel::parseBrokerList(text, "OSTREL_BROKER", true);
  if (!brokers) return;
  check(!brokers->empty(), "a list that parses names a broker");
  for (const Url& broker : *brokers) {
    check(!broker.port.empty() && broker.port.size() <= 5 && broker.port[0] != '0' &&
              std::stoul(broker.port) <= 65535,
          "every broker has its port, 1 to 65535", quoted(broker.port));
    const std::string shown = ostrel::brokerText(broker);
    check(!broker.hasPassword || shown.find(":****@") != std::string::npos,
          "a broker's text masks its password", quoted(shown));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ostrel::fuzz::asText(std::span(data, size));
  const auto url = ostrel::parseUrl(text);
  checkProxySettings(url, text);
  checkBrokerList(text);
  if (!url) {
    const std::string& error = url.error().text();
    check(!error.empty(), "a failure has a text");
    const std::string_view userInfo = userInfoOf(text);
    check(userInfo.find(':') == std::string_view::npos || error.find(userInfo) == std::string::npos,
          "an error text never carries the user information", quoted(error));
    return 0;
  }
  check(!url->scheme.empty() && std::none_of(url->scheme.begin(), url->scheme.end(),
                                             [](char c) { return c >= 'A' && c <= 'Z'; }),
        "the scheme is there and lower-cased", quoted(url->scheme));
  check(
      std::all_of(url->port.begin(), url->port.end(), [](char c) { return c >= '0' && c <= '9'; }),
      "the port is decimal digits", quoted(url->port));
  check(url->hasUserInfo || (url->user.empty() && !url->hasPassword),
        "a user or password only with user information");

  const std::string again = recomposed(*url);
  const auto reparsed = ostrel::parseUrl(again);
  check(reparsed.has_value(), "a URL written back from its parts parses",
        quoted(text) + " -> " + quoted(again) + ": " +
            (reparsed ? std::string() : reparsed.error().text()));
  check(sameParts(*url, *reparsed), "a URL written back from its parts has the same parts",
        quoted(text) + " -> " + quoted(again));
  return 0;
}
