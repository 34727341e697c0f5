#include "session/connect_credentials.h"

namespace ostrel {

ConnectCredentials connectCredentials(const SessionSettings& settings, const Url& broker) {
  ConnectCredentials credentials;
  if (!broker.hasUserInfo) {
    if (settings.username) credentials.username = *settings.username;
    if (settings.password) credentials.password = *settings.password;
    return credentials;
  }
  // The broker's own user information decides, whole: the settings lend a password only to a
  // user of the URL that has none of its own.
  if (!broker.user.empty()) credentials.username = broker.user;
  if (broker.hasPassword) {
    credentials.password = broker.password;
  } else if (credentials.username && settings.password) {
    credentials.password = *settings.password;
  }
  return credentials;
}

}  // namespace ostrel
