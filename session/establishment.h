#pragma once
// One establishment attempt: open the connection (TCP, or TLS over it) to the first broker of the
// list that answers (the opens of the brokers raced, the list's order their preference) and make
// the MQTT connect exchange (CONNECT, then CONNACK) under the try's deadline. Each broker is asked
// at the level in use, MQTT 3.1.1 until a level is locked, with one fallback to MQTT 3.1 of its
// own while the level is unlocked: a fallback is that broker's answer and is not carried to the
// next one. A broker that refuses or never answers is given up for the attempt, and the next try
// races the brokers left.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Which brokers of the list have accepted a connection in this session, by their place in the
// list: one of them that fails later is not told it may have the wrong scheme. The
// supervisor's own.
class AcceptedBrokers {
 public:
  bool contains(std::size_t place) const { return place < accepted_.size() && accepted_[place]; }
  void add(std::size_t place);

 private:
  std::vector<bool> accepted_;
};

// The outcome of one try, and of the attempt: the try that was accepted, or the attempt's
// failure (attempt_failure.h: each broker's failure, for a list).
struct AttemptResult {
  StreamPtr stream;  // the connection, TCP or TLS; set only when a broker accepted
  std::uint8_t returnCode = kNetworkErrorCode;
  bool sessionPresent = false;
  Error error;
  Url broker;  // the broker that accepted
};

// Told, as each try starts, the longest the try may take.
using TryStarting = std::function<void(std::chrono::milliseconds longest)>;

// "network Error : <cause>"
std::string networkErrorText(std::string_view cause);

// Names are resolved through `resolver`; `tryStarting`, when set, is called before each try. A
// broker's failure gets the hint of session/scheme_hint.h unless `accepted` holds it; the
// broker that accepts is added to it.
AttemptResult establishmentAttempt(const SessionConfig& settings, ProtocolLevel& level,
                                   AcceptedBrokers& accepted, Resolver& resolver,
                                   const TryStarting& tryStarting = {});

}  // namespace ostrel
