#pragma once
// The broker session: one MQTT 3.1.1 client session, kept alive and repaired on its own
// threads. This header is the whole public face of the session: its settings, the session,
// and the completion that connect and publish hand back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/url.h"

namespace ostrel {

struct SessionSettings {
  std::vector<Url> brokers;
  std::string clientId;
  std::chrono::milliseconds keepAlive{std::chrono::seconds(30)};  // 0: no keep-alive
  std::chrono::milliseconds pingTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds maxReconnectInterval{std::chrono::minutes(10)};
  bool autoReconnect = true;
  bool connectRetry = false;
  std::chrono::milliseconds connectRetryInterval{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> writeTimeout;  // none: writes have no deadline
  bool cleanSession = true;
  std::uint8_t protocolVersion = 0;  // 0: not set, 3.1.1 first with a fallback to 3.1

  // Adds a broker address: ":port" gets "127.0.0.1" in front, an address without "://" gets
  // "tcp://"; an address that does not parse as a URL is not added.
  void addBroker(std::string_view address);
};

// What connect and publish hand back. Fires exactly once; its error is set before it fires
// and never changes afterwards.
class Completion {
 public:
  // Blocks, without a time limit, until the completion has fired.
  void wait();
  // Whether it has fired by the time `timeout` has passed (for tests and callers that must
  // not wait for ever).
  bool waitFor(std::chrono::milliseconds timeout);
  // Empty when the operation succeeded; read it after wait().
  Error error() const;

  // Connect only: the CONNACK return code of a failed attempt (254 for a failure of the
  // network or of the handshake) and the session-present flag of an accepted CONNACK.
  std::uint8_t returnCode() const;
  bool sessionPresent() const;

  // Fires with `error` (empty: success). Only the first call has an effect.
  void fire(Error error = {}, std::uint8_t returnCode = 0, bool sessionPresent = false);

 private:
  mutable std::mutex mutex_;
  std::condition_variable fired_;
  bool done_ = false;
  Error error_;
  std::uint8_t returnCode_ = 0;
  bool sessionPresent_ = false;
};

using CompletionPtr = std::shared_ptr<Completion>;

enum class ConnectionState : std::uint32_t {
  kDisconnected = 0,
  kDisconnecting = 1,
  kConnecting = 2,
  kReconnecting = 3,
  kConnected = 4,
};

std::string_view stateText(ConnectionState state);

class Session {
 public:
  explicit Session(SessionSettings settings);
  // The daemon never destroys its session; tests do. Stops every thread of the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Returns at once; the session is established on a thread of its own.
  CompletionPtr connect();

  // Publishes `payload` on `topic`. Returns at once in every state but connected, and in
  // connected once the output side has taken the publication (at most the hand-over limit).
  // The payload is taken as bytes and copied.
  CompletionPtr publish(std::string_view topic, std::uint8_t qos, bool retain,
                        std::string_view payload);

  ConnectionState state() const;
  bool countsAsConnected() const;

  // The protocol level in use and whether the first acceptance has locked it.
  std::uint8_t protocolLevel() const;
  bool protocolLocked() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace ostrel
