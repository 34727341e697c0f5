/*
 * Resolves the user name and the password separately, so one CONNECT can pair a user name from the
 * settings with a password from the URL; whatever neither source supplies stays unset.
 */
#include "session/connect_credentials.h"

namespace ostrel {

ConnectCredentials connectCredentials(const SessionSettings& settings, const Url& broker) {
  ConnectCredentials credentials;
  if (settings.username) {
    credentials.username = *settings.username;
  } else if (broker.hasUserInfo && !broker.user.empty()) {
    credentials.username = broker.user;
  }
  if (settings.password) {
    credentials.password = *settings.password;
  } else if (broker.hasPassword) {
    credentials.password = broker.password;
  }
  return credentials;
}

}  // namespace ostrel
