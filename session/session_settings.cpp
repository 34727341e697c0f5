/*
 * Completes a broker address that lacks a host or a scheme and appends the parsed URL to the list.
 */
#include "session/session_settings.h"

namespace ostrel {

void SessionSettings::addBroker(std::string_view address) {
  std::string text(address);
  if (text.starts_with(":")) text = "127.0.0.1" + text;
  if (text.find("://") == std::string::npos) text = "tcp://" + text;
  if (auto url = parseUrl(text)) brokers.push_back(std::move(*url));
}

}  // namespace ostrel
