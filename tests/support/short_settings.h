#pragma once
// Session settings for tests against a broker on loopback: the built-in values with every
// time shortened, so that keep-alive, time-outs and losses play out in seconds.

#include <chrono>
#include <string_view>

#include "session/config.h"

namespace ostrel::testing {

inline SessionConfig shortSettings(std::string_view brokerUrl,
                                   std::chrono::milliseconds keepAlive = std::chrono::seconds(2)) {
  SessionConfig s;
  s.addBroker(brokerUrl);
  s.clientId = "ostrel-host-client";
  s.keepAlive = keepAlive;
  s.pingTimeout = std::chrono::seconds(1);
  s.connectTimeout = std::chrono::seconds(2);
  s.dialTimeout = std::chrono::seconds(2);
  return s;
}

}  // namespace ostrel::testing
