/*
 * Splits a URL into its parts, and builds escaped text and host:port pairs for the way back.
 * parseUrl cuts off the scheme, then the fragment, then the query, and hands what stands between
 * "//" and the next '/' to parseAuthority, which takes off the user information and leaves the
 * rest to parseHostPort. User, password and registered host are checked first and decoded after;
 * path, query and fragment are checked but stay percent-encoded. The helpers fill one Url in
 * place, and the first error ends the parse and drops it.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ostrel {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSchemeChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The separators ':', '@', '/', '?', '#' and the brackets are missing here on purpose; the
// predicates below add back just those that their part may hold unescaped.
bool isRegNameChar(char c) {
  return isUnreserved(c) || isSubDelim(c);
}
bool isUserInfoChar(char c) {
  return isRegNameChar(c) || c == ':';
}
bool isPathChar(char c) {
  return isUserInfoChar(c) || c == '@' || c == '/';
}
bool isQueryChar(char c) {
  return isPathChar(c) || c == '?';
}

// Checks that `part` holds only characters `allowed` and well-formed percent-escapes. The error
// names the part, never its content: a user information part may carry a password.
Error checkPart(std::string_view part, bool (*allowed)(char), std::string_view what) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      // Both digits must lie inside the part: in "a%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so it fails, while "%41" passes.
      if (i + 2 >= part.size() || !isHexDigit(part[i + 1]) || !isHexDigit(part[i + 2])) {
        return Error("invalid percent-escape in URL " + std::string(what));
      }
      i += 2;
    } else if (!allowed(part[i])) {
      return Error("invalid character in URL " + std::string(what));
    }
  }
  return Error();
}

// Needs a character that isHexDigit accepts. Setting bit 0x20 lower-cases a letter, so 'F' and 'f'
// both give 15.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Decodes a part that checkPart has accepted.
std::string percentDecode(std::string_view part) {
  std::string decoded;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '%') {
      // Reads two characters ahead without a bounds check, relying on checkPart. "%2F" gives 2 *
      // 16 + 15 = 47, a '/'. The result is not scanned again, so "%2541" ends as "%41".
      decoded += static_cast<char>(hexValue(part[i + 1]) * 16 + hexValue(part[i + 2]));
      i += 2;
    } else {
      decoded += part[i];
    }
  }
  return decoded;
}

Result<std::string> checkedDecode(std::string_view part, bool (*allowed)(char),
                                  std::string_view what) {
  if (Error error = checkPart(part, allowed, what); error.failed()) {
    return std::unexpected(error);
  }
  return percentDecode(part);
}

// host [ ":" port ], the host a registered name, an IPv4 address or a bracketed IPv6 address.
Error parseHostPort(std::string_view hostPort, Url& url) {
  // Stays empty or begins with the ':' before the port; the port step below drops that first
  // character unseen.
  std::string_view afterHost;
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in URL host");
    const std::string_view literal = hostPort.substr(1, close - 1);
    const bool plausible = std::all_of(literal.begin(), literal.end(), [](char c) {
      return isHexDigit(c) || c == ':' || c == '.';
    });
    unsigned char bytes[16];
    // The copy gives inet_pton the terminated string it needs. The character test still matters:
    // it refuses a zero byte, at which inet_pton would stop reading, and a zone such as "%eth0".
    url.host = std::string(literal);
    if (!plausible || inet_pton(AF_INET6, url.host.c_str(), bytes) != 1) {
      return Error("invalid IPv6 address in URL host");
    }
    afterHost = hostPort.substr(close + 1);
    if (!afterHost.empty() && !afterHost.starts_with(':')) {
      return Error("invalid character in URL host");
    }
  } else {
    // With the last ':' as the border, an IPv6 address without brackets leaves a ':' in the host,
    // which isRegNameChar refuses. Without a ':' the whole text is the host.
    const std::size_t colon = hostPort.rfind(':');
    const std::string_view host = hostPort.substr(0, colon);
    Result<std::string> decoded = checkedDecode(host, isRegNameChar, "host");
    if (!decoded) return decoded.error();
    url.host = std::move(*decoded);
    if (colon != std::string_view::npos) afterHost = hostPort.substr(colon);
  }
  // "host" and "host:" both succeed with an empty port. Only digits are asked for below, not a
  // range, so "99999" passes too.
  if (afterHost.empty()) return Error();
  const std::string_view port = afterHost.substr(1);
  if (!std::all_of(port.begin(), port.end(), isDigit)) return Error("invalid port in URL");
  url.port = std::string(port);
  return Error();
}

// [ userinfo "@" ] host [ ":" port ]
Error parseAuthority(std::string_view authority, Url& url) {
  // Splitting at the last '@' leaves an earlier one in the user information, where the check
  // refuses it; a password must carry it as %40.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (Error error = checkPart(userInfo, isUserInfoChar, "user information"); error.failed()) {
      return error;
    }
    url.hasUserInfo = true;
    // Split before decoding, so that an escaped %3A in the user name is not taken for the
    // separator. Only the first ':' counts: "u:p:q" gives user "u" and password "p:q".
    const std::size_t colon = userInfo.find(':');
    url.user = percentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      url.hasPassword = true;
      url.password = percentDecode(userInfo.substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
  }
  return parseHostPort(authority, url);
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  Url url;
  // The scheme ends at the first ':'; a '/', '?' or '#' before it means there is none.
  const std::size_t schemeEnd = text.find_first_of(":/?#");
  if (schemeEnd == std::string_view::npos || text[schemeEnd] != ':' || schemeEnd == 0 ||
      !isAlpha(text[0])) {
    return std::unexpected(Error("missing scheme in URL"));
  }
  const std::string_view scheme = text.substr(0, schemeEnd);
  if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
    return std::unexpected(Error("invalid character in URL scheme"));
  }
  for (char c : scheme) url.scheme += static_cast<char>(isAlpha(c) ? (c | 0x20) : c);
  std::string_view rest = text.substr(schemeEnd + 1);

  // The fragment goes first because it may hold a '?': "x:a#b?c" has the fragment "b?c" and no
  // query.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // The query must be off before the authority is looked for, or a '/' or '@' inside it would
  // shift the borders of the host.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Without "//" there is no authority: host and port stay empty and all that is left is the path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (Error error = parseAuthority(rest.substr(0, slash), url); error.failed()) {
      return std::unexpected(error);
    }
    // The path keeps its leading '/', and is empty when the authority ends the URL.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);

  for (Error error :
       {checkPart(url.path, isPathChar, "path"), checkPart(url.query, isQueryChar, "query"),
        checkPart(url.fragment, isQueryChar, "fragment")}) {
    if (error.failed()) return std::unexpected(error);
  }
  return url;
}

std::string percentEncoded(std::string_view text, std::string_view plain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // A '%' is escaped as well unless `plain` lists it, so encoding a text twice changes it again:
    // "%" becomes "%25".
    if (isAlpha(c) || isDigit(c) || plain.find(c) != std::string_view::npos) {
      encoded += c;
    } else {
      // Where char is signed, a byte above 0x7f would be negative and index outside kHex. As
      // unsigned, 0xc3 gives 12 and 3, hence "%C3".
      const auto byte = static_cast<unsigned char>(c);
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    }
  }
  return encoded;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about the inserts that
  // "[" + host + "]" makes.
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string joined;
  // The 3 is for two brackets and the colon. `host` comes without brackets, as Url::host holds it:
  // "::1" and "1883" give "[::1]:1883".
  joined.reserve(host.size() + port.size() + 3);
  if (bracketed) joined += '[';
  joined += host;
  if (bracketed) joined += ']';
  joined += ':';
  joined += port;
  return joined;
}

}  // namespace ostrel
