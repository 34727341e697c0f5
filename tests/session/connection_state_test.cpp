// The connection state's transitions and refusals, and which states count as connected.

#include "session/connection_state.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using State = ConnectionState;

TEST(ConnectionState, LifeOfASessionThroughALossAndARepair) {
  ConnectionStateMachine m;
  EXPECT_EQ(m.state(), State::kDisconnected);
  EXPECT_EQ(m.connectRequest(), std::nullopt);
  EXPECT_EQ(m.state(), State::kConnecting);
  EXPECT_EQ(m.attemptOutcome(true), std::nullopt);
  EXPECT_EQ(m.state(), State::kConnected);
  EXPECT_EQ(m.lossReport(true), std::nullopt);
  EXPECT_EQ(m.snapshot().state, State::kDisconnecting);
  EXPECT_TRUE(m.snapshot().willReconnect);
  // Later reports of the same loss are dropped.
  EXPECT_EQ(m.lossReport(true), kDisconnectInProgress);
  EXPECT_EQ(m.endLossHandling(), State::kReconnecting);
  EXPECT_EQ(m.connectRequest(), kAlreadyConnected);
  EXPECT_EQ(m.attemptOutcome(true), std::nullopt);
  EXPECT_EQ(m.state(), State::kConnected);
}

TEST(ConnectionState, RefusalsChangeNothing) {
  ConnectionStateMachine m;
  EXPECT_EQ(m.lossReport(true), kAlreadyDisconnected);
  EXPECT_EQ(m.state(), State::kDisconnected);
  ASSERT_EQ(m.connectRequest(), std::nullopt);
  EXPECT_EQ(m.connectRequest(), kOnlyFromDisconnected);
  EXPECT_EQ(m.state(), State::kConnecting);
  ASSERT_EQ(m.attemptOutcome(true), std::nullopt);
  ASSERT_EQ(m.lossReport(true), std::nullopt);
  EXPECT_EQ(m.connectRequest(), kOnlyFromDisconnected);
  EXPECT_EQ(m.attemptOutcome(true), kDisconnectDuringAttempt);
  EXPECT_EQ(m.state(), State::kDisconnecting);
}

TEST(ConnectionState, FailedFirstAttemptReturnsToDisconnected) {
  ConnectionStateMachine m;
  ASSERT_EQ(m.connectRequest(), std::nullopt);
  EXPECT_EQ(m.attemptOutcome(false), std::nullopt);
  EXPECT_EQ(m.state(), State::kDisconnected);
}

TEST(ConnectionState, LossWithoutReconnectionEndsDisconnected) {
  ConnectionStateMachine m;
  ASSERT_EQ(m.connectRequest(), std::nullopt);
  ASSERT_EQ(m.attemptOutcome(true), std::nullopt);
  ASSERT_EQ(m.lossReport(false), std::nullopt);
  EXPECT_EQ(m.endLossHandling(), State::kDisconnected);
}

TEST(ConnectionState, CountsAsConnectedByState) {
  // Automatic reconnection on, connect retry off.
  struct Case {
    State state;
    bool willReconnect;
    bool expected;
  } cases[] = {
      {State::kConnected, false, true},    {State::kReconnecting, false, true},
      {State::kDisconnecting, true, true}, {State::kDisconnecting, false, false},
      {State::kConnecting, false, false},  {State::kDisconnected, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countsAsConnected({c.state, c.willReconnect}), c.expected)
        << stateText(c.state) << " will-reconnect " << c.willReconnect;
  }
}

TEST(ConnectionState, TextForms) {
  EXPECT_EQ(stateText(State::kDisconnected), "disconnected");
  EXPECT_EQ(stateText(State::kDisconnecting), "disconnecting");
  EXPECT_EQ(stateText(State::kConnecting), "connecting");
  EXPECT_EQ(stateText(State::kReconnecting), "reconnecting");
  EXPECT_EQ(stateText(State::kConnected), "connected");
  EXPECT_EQ(stateText(static_cast<State>(7)), "invalid");
}

}  // namespace
}  // namespace ostrel
