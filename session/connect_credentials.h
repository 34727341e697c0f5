#pragma once
// The user name and password a CONNECT to one broker carries.

#include <optional>
#include <string_view>

#include "platform/url.h"
#include "session/session_settings.h"

namespace ostrel {

struct ConnectCredentials {
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
};

// For a broker URL with user information, its user name (none when empty) and its password,
// or, for a user name without a password, the settings' password (OSTREL_PASSWORD or the
// credential); for a URL without, the settings' user name and password (OSTREL_USERNAME too).
// The two never come one from the URL and the other from the settings' user name. Views into
// `settings` and `broker`.
ConnectCredentials connectCredentials(const SessionSettings& settings, const Url& broker);

}  // namespace ostrel
