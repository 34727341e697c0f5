/*
 * Completes and parses broker addresses for the settings, and gives connection states their
 * display text.
 */
#include <string>

#include "session/session.h"

namespace ostrel {

void SessionSettings::addBroker(std::string_view address) {
  std::string text(address);
  if (text.starts_with(":")) text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  if (auto url = parseUrl(text)) brokers.push_back(std::move(*url));
}

std::string_view stateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kDisconnecting:
      return "disconnecting";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kReconnecting:
      return "reconnecting";
    case ConnectionState::kConnected:
      return "connected";
  }
  return "invalid";
}

}  // namespace ostrel
