#include "session/broker_list.h"

#include <algorithm>
#include <array>

namespace ostrel {

namespace {

struct Scheme {
  std::string_view name;
  std::string_view defaultPort;
  bool tls;
};

constexpr std::array<Scheme, 5> kSchemes{{{"tcp", "1883", false},
                                          {"mqtt", "1883", false},
                                          {"ssl", "8883", true},
                                          {"tls", "8883", true},
                                          {"mqtts", "8883", true}}};

const Scheme* findScheme(std::string_view name) {
  const auto found = std::find_if(kSchemes.begin(), kSchemes.end(),
                                  [&](const Scheme& scheme) { return scheme.name == name; });
  // The pointer leads into the constant table, so it stays valid for the whole run.
  return found == kSchemes.end() ? nullptr : &*found;
}

std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone must end here, because substr at npos would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether an '@' of `entry` stands outside its authority (after the first '/', '?' or '#' that
// follows "scheme://", or in an entry without an authority), where RFC 3986 does not take it
// for the end of user information. The user meant it as that end all the same: a '/', '?' or
// '#' of the user information cut the host short, and the host and port parsed are pieces of
// the user name and password.
bool atOutsideAuthority(std::string_view entry) {
  const std::size_t lastAt = entry.rfind('@');
  if (lastAt == std::string_view::npos) return false;
  const std::size_t schemeEnd = entry.find_first_of(":/?#");
  if (schemeEnd == std::string_view::npos || entry.substr(schemeEnd, 3) != "://") return true;
  return lastAt > entry.find_first_of("/?#", schemeEnd + 3);
}

// Whether an '@' stands in the pieces of `list` after the ',' at `comma`, up to the next piece
// with a scheme of its own: a ',' of user information (`tcp://u:pa,ss@host`) then ended the
// entry before it early, and what the entry holds, the failure's text included, may be pieces
// of a password.
bool atAfterComma(std::string_view list, std::size_t comma) {
  while (comma != std::string_view::npos) {
    const std::size_t next = list.find(',', comma + 1);
    const std::string_view piece = list.substr(comma + 1, next - comma - 1);
    if (piece.find("://") != std::string_view::npos) return false;
    if (piece.find('@') != std::string_view::npos) return true;
    comma = next;
  }
  return false;
}

// scheme "://" [ "****@" ] host ":" port: the broker as its own errors show it, without a word
// of its user information.
std::string maskedText(const Url& url) {
  return url.scheme + "://" + (url.hasUserInfo ? "****@" : "") + joinHostPort(url.host, url.port);
}

// The reason `entry` is no broker, or an empty error with `url` filled in. Nothing of the
// entry's user information, nor of what stands before its last '@', is shown.
Error parseEntry(std::string_view entry, bool tlsBuilt, Url& url) {
  if (entry.empty()) return Error("empty entry");
  if (entry.find("://") == std::string_view::npos) {
    return Error(
        "missing scheme: write tcp://, mqtt://, ssl://, tls:// or mqtts:// before the host");
  }
  if (atOutsideAuthority(entry)) {
    return Error(
        "an '@' after the end of the host: percent-encode '/', '?' and '#' in the user "
        "information (%2F, %3F, %23)");
  }
  auto parsed = parseUrl(entry);
  if (!parsed) return parsed.error();
  url = std::move(*parsed);
  const Scheme* scheme = findScheme(url.scheme);
  if (scheme == nullptr) {
    // The scheme alone is shown: the rest of the entry may hold a password.
    return Error("unsupported scheme \"" + url.scheme +
                 "\": use tcp, mqtt (plain) or ssl, tls, mqtts (TLS)");
  }
  if (url.host.empty()) return Error("missing host in " + url.scheme + "://");
  if (url.port.empty()) {
    url.port = std::string(scheme->defaultPort);
  } else {
    const std::string_view digits = url.port;
    const auto first = digits.find_first_not_of('0');
    const unsigned long value = first != std::string_view::npos && digits.size() - first <= 5
                                    ? std::stoul(std::string(digits.substr(first)))
                                    : 0;
    if (value == 0 || value > 65535) {
      return Error("port " + url.port + " out of range 1 to 65535");
    }
    url.port = std::to_string(value);  // leading zeros dropped
  }
  if ((!url.path.empty() && url.path != "/") || !url.query.empty() || !url.fragment.empty()) {
    return Error("a path, query or fragment after the host in " + maskedText(url));
  }
  if (scheme->tls && !tlsBuilt) {
    return Error(maskedText(url) + " is a TLS broker, and this ostrel was built without TLS");
  }
  return Error();
}

}  // namespace

bool isTlsBroker(const Url& broker) {
  const Scheme* scheme = findScheme(broker.scheme);
  return scheme != nullptr && scheme->tls;
}

Result<std::vector<Url>> parseBrokerList(std::string_view list, std::string_view source,
                                         bool tlsBuilt) {
  if (trimBlanks(list).empty()) return std::unexpected(configurationError(source, "empty"));
  std::vector<Url> brokers;
  std::size_t place = 1;
  for (std::size_t start = 0;; ++place) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry = trimBlanks(list.substr(start, comma - start));
    Url url;
    if (Error error = parseEntry(entry, tlsBuilt, url); error.failed()) {
      if (atAfterComma(list, comma)) {
        error = Error(
            "an '@' after the ',' that ends this entry: percent-encode ',' in the user "
            "information (%2C)");
      } else if (place > 1 && entry.find("://") == std::string_view::npos &&
                 entry.find('@') != std::string_view::npos) {
        error = Error(
            "an '@' in an entry without a scheme: percent-encode ',' in the user "
            "information of broker " +
            std::to_string(place - 1) + " (%2C), or write a scheme");
      }
      return std::unexpected(
          configurationError(source, "broker " + std::to_string(place) + ": " + error.text()));
    }
    brokers.push_back(std::move(url));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return brokers;
}

std::string brokerText(const Url& broker) {
  std::string text = broker.scheme + "://";
  if (broker.hasUserInfo) {
    // As the list would hold it: unreserved characters and the sub-delimiters other than ','
    // as they are, every other byte percent-encoded.
    text += percentEncoded(broker.user, "-._~!$&'()*+;=");
    if (broker.hasPassword) text += ":****";
    text += '@';
  }
  text += joinHostPort(broker.host, broker.port);
  return text;
}

}  // namespace ostrel
