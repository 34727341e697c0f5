/*
 * Keeps the state and its will-reconnect flag under one mutex, so each transition tests and
 * changes them in a single step. A connection comes up through connectRequest and then
 * attemptOutcome; a loss passes through lossReport and then endLossHandling, which ends at
 * disconnected or leads back to attemptOutcome by way of reconnecting. An empty result means the
 * transition happened, a text is the refusal.
 */
#include "session/connection_state.h"

namespace ostrel {

using State = ConnectionState;

ConnectionStateMachine::Snapshot ConnectionStateMachine::snapshot() const {
  std::lock_guard lock(mutex_);
  // Both are copied under one lock, so countsAsConnected never judges a state paired with the flag
  // of another transition.
  return {state_, willReconnect_};
}

std::optional<std::string_view> ConnectionStateMachine::connectRequest() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::kDisconnected:
      state_ = State::kConnecting;
      return std::nullopt;
    case State::kReconnecting:
    case State::kConnected:
      return kAlreadyConnected;
    default:
      return kOnlyFromDisconnected;
  }
}

std::optional<std::string_view> ConnectionStateMachine::attemptOutcome(bool accepted) {
  std::lock_guard lock(mutex_);
  // An outcome that arrives during loss handling must not overwrite the state: endLossHandling
  // decides where it goes next.
  if (state_ == State::kDisconnecting) return kDisconnectDuringAttempt;
  state_ = accepted ? State::kConnected : State::kDisconnected;
  return std::nullopt;
}

std::optional<std::string_view> ConnectionStateMachine::lossReport(bool willReconnect) {
  std::lock_guard lock(mutex_);
  if (state_ == State::kDisconnecting) return kDisconnectInProgress;
  if (state_ == State::kDisconnected) return kAlreadyDisconnected;
  // A loss can only come from a connection that is up; the threads that report losses start
  // after the state became connected and end before the next connection starts up.
  if (state_ != State::kConnected) return kDisconnectDuringAttempt;
  // From here on further reports are refused, so when several threads report the same loss only
  // the first one moves the state.
  state_ = State::kDisconnecting;
  willReconnect_ = willReconnect;
  return std::nullopt;
}

ConnectionState ConnectionStateMachine::endLossHandling() {
  std::lock_guard lock(mutex_);
  state_ = willReconnect_ ? State::kReconnecting : State::kDisconnected;
  return state_;
}

void ConnectionStateMachine::shutDown() {
  std::lock_guard lock(mutex_);
  state_ = State::kDisconnected;
  willReconnect_ = false;
}

bool countsAsConnected(ConnectionStateMachine::Snapshot s) {
  return s.state == State::kConnected || s.state == State::kReconnecting ||
         (s.state == State::kDisconnecting && s.willReconnect);
}

std::string_view stateText(ConnectionState state) {
  switch (state) {
    case State::kDisconnected:
      return "disconnected";
    case State::kDisconnecting:
      return "disconnecting";
    case State::kConnecting:
      return "connecting";
    case State::kReconnecting:
      return "reconnecting";
    case State::kConnected:
      return "connected";
  }
  return "invalid";
}

}  // namespace ostrel
