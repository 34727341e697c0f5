#pragma once
// The connection state and its will-reconnect flag, changed as one pair and only by the
// transitions below. Requests that do not fit the current state are refused with a text and
// change nothing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace ostrel {

enum class ConnectionState : std::uint32_t {
  kDisconnected = 0,
  kDisconnecting = 1,
  kConnecting = 2,
  kReconnecting = 3,
  kConnected = 4,
};

std::string_view stateText(ConnectionState state);

inline constexpr std::string_view kAlreadyConnected = "status is already connected or reconnecting";
inline constexpr std::string_view kOnlyFromDisconnected =
    "status can only transition to connecting from disconnected";
inline constexpr std::string_view kDisconnectInProgress = "disconnection already in progress";
inline constexpr std::string_view kAlreadyDisconnected = "status is already disconnected";
inline constexpr std::string_view kDisconnectDuringAttempt =
    "disconnect called whist connection attempt in progress";

class ConnectionStateMachine {
 public:
  struct Snapshot {
    ConnectionState state;
    bool willReconnect;
  };

  Snapshot snapshot() const;
  ConnectionState state() const { return snapshot().state; }

  // disconnected -> connecting.
  std::optional<std::string_view> connectRequest();
  // connecting or reconnecting -> connected (accepted) or disconnected (failed).
  std::optional<std::string_view> attemptOutcome(bool accepted);
  // connected -> disconnecting with the will-reconnect flag as given. Refused (and to be
  // dropped) in every other state.
  std::optional<std::string_view> lossReport(bool willReconnect);
  // disconnecting -> reconnecting (flag set) or disconnected; returns the new state.
  ConnectionState endLossHandling();
  // Moves to disconnected from any state; the session's own shutdown.
  void shutDown();

 private:
  mutable std::mutex mutex_;
  ConnectionState state_ = ConnectionState::kDisconnected;
  bool willReconnect_ = false;
};

// Whether a publication may be made in this state. The session reconnects by itself and does
// not retry its first connection: connected, reconnecting, and disconnecting towards a
// reconnection count.
bool countsAsConnected(ConnectionStateMachine::Snapshot snapshot);

}  // namespace ostrel
