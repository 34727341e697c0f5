#pragma once
// One establishment attempt: open the connection (TCP, or TLS over it) to the first broker of the
// list that answers (the opens of the brokers raced, the list's order their preference) and perform
// the MQTT handshake under the try's deadline, at MQTT 3.1.1 with one fallback to MQTT 3.1 while
// the protocol level is not yet locked; a broker that refuses or never answers the handshake
// is given up for the attempt, and the next try races the brokers left.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/byte_stream.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "session/config.h"

namespace ostrel {

inline constexpr std::uint8_t kNetworkErrorCode = 254;

// The protocol level in use and its lock, one per session: MQTT 3.1.1, unlocked, until the
// first accepted attempt locks the level it was accepted at.
class ProtocolLevel {
 public:
  std::uint8_t level() const { return level_.load(); }
  bool locked() const { return locked_.load(); }
  // Locks the level at the first acceptance; later calls change nothing.
  void lockAt(std::uint8_t level);

 private:
  std::atomic<std::uint8_t> level_{4};  // MQTT 3.1.1
  std::atomic<bool> locked_{false};
};

struct AttemptResult {
  StreamPtr socket;  // set only when a broker accepted
  std::uint8_t returnCode = kNetworkErrorCode;
  bool sessionPresent = false;
  Error error;
  Url broker;  // the broker that accepted
};

// "network Error : <cause>"
std::string networkErrorText(std::string_view cause);

// Names are resolved through `resolver`.
AttemptResult establishmentAttempt(const SessionConfig& settings, ProtocolLevel& level,
                                   Resolver& resolver);

}  // namespace ostrel
