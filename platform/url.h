#pragma once
// URL parsing after RFC 3986, as the broker address and the proxy URL need it.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrel {

struct Url {
  std::string scheme;  // lower-cased
  bool hasUserInfo = false;
  std::string user;  // percent-decoded
  bool hasPassword = false;
  std::string password;  // percent-decoded; never to be written to a log or an error text
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // decimal digits, possibly empty
  std::string path;
  std::string query;
  std::string fragment;
};

// Parses an absolute URL or fails with an error text. A reference without a scheme fails.
Result<Url> parseUrl(std::string_view text);

// `text` with every byte percent-encoded (as %XX, upper-case hex) but ASCII letters, digits and
// the punctuation in `plain`.
std::string percentEncoded(std::string_view text, std::string_view plain);

// host ":" port, with brackets around a host that contains ':'.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ostrel
