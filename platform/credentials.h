#pragma once
// The MQTT user name and password from the environment: OSTREL_USERNAME, OSTREL_PASSWORD and
// systemd's credential "mqtt-password" ($CREDENTIALS_DIRECTORY/mqtt-password).

#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/error.h"

namespace ostrel {

struct Credentials {
  std::optional<std::string> username;
  std::optional<std::string> password;  // never to be written to a log or an error text
  // Where the password came from, as configuration errors name it: "OSTREL_PASSWORD" or
  // "credential mqtt-password". Empty without a password.
  std::string passwordSource;
};

// The largest user name or password an MQTT string carries.
inline constexpr std::size_t kMaxCredentialLength = 65535;

// An empty variable counts as unset. The credential file, when $CREDENTIALS_DIRECTORY is set and
// holds one, takes precedence over OSTREL_PASSWORD: its content is the password, one trailing
// line end ("\n" or "\r\n") dropped; empty then, it counts as no credential, as an empty
// variable does. A credential name that is there and cannot be read (a link to nothing, a file
// that cannot be opened or read, anything but a regular file), and a user name or password
// longer than kMaxCredentialLength, fail with a configuration error (platform/error.h) that
// names the variable or the credential and never holds the password.
Result<Credentials> readCredentials(const EnvironmentLookup& environment);

}  // namespace ostrel
