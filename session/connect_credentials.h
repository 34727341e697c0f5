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

// Each of the two from the settings when they hold it (OSTREL_USERNAME, OSTREL_PASSWORD or the
// credential), else from the broker URL's user information: its user name when not empty, its
// password when it has one. Views into `settings` and `broker`.
ConnectCredentials connectCredentials(const SessionSettings& settings, const Url& broker);

}  // namespace ostrel
