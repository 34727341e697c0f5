#pragma once
// The session's settings in full: what the reporter sets, and the times that it leaves at
// their built-in values and that tests shorten.

#include <chrono>
#include <utility>

#include "session/session_settings.h"

namespace ostrel {

struct SessionConfig : SessionSettings {
  SessionConfig() = default;
  explicit SessionConfig(SessionSettings settings) : SessionSettings(std::move(settings)) {}

  std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};  // 0: no keep-alive
  std::chrono::milliseconds pingTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds maxReconnectInterval{std::chrono::minutes(10)};
  // The longest a publish waits for its turn to write, and for its write to go out.
  std::chrono::milliseconds handoverLimit{std::chrono::seconds(30)};
};

}  // namespace ostrel
