// When the keep-alive watcher pings, and when an unanswered ping is a loss.

#include "session/keepalive.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, CheckIntervalIsHalfTheIntervalUpToTenSecondsElseFive) {
  EXPECT_EQ(keepAliveCheckInterval(30s), 5s);
  EXPECT_EQ(keepAliveCheckInterval(11s), 5s);
  EXPECT_EQ(keepAliveCheckInterval(10s), 5s);
  EXPECT_EQ(keepAliveCheckInterval(4s), 2s);
  EXPECT_EQ(keepAliveCheckInterval(2s), 1s);
}

TEST(KeepAlive, ChecksAtTheBuiltInSettings) {
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  struct Case {
    const char* what;
    KeepAliveView view;
    KeepAliveAction expected;
  } cases[] = {
      {"quiet for less than the interval",
       {at(29s), at(0s), at(0s), false, {}},
       KeepAliveAction::kNothing},
      {"nothing sent for the interval",
       {at(30s), at(0s), at(29s), false, {}},
       KeepAliveAction::kSendPing},
      {"nothing received for the interval, though publications went out",
       {at(30s), at(29s), at(0s), false, {}},
       KeepAliveAction::kSendPing},
      {"ping outstanding: no second ping",
       {at(35s), at(30s), at(0s), true, at(30s)},
       KeepAliveAction::kNothing},
      {"ping unanswered for 9.9 s",
       {at(39'900ms), at(30s), at(0s), true, at(30s)},
       KeepAliveAction::kNothing},
      {"ping unanswered for 10 s",
       {at(40s), at(30s), at(0s), true, at(30s)},
       KeepAliveAction::kLoss},
      {"ping unanswered, judged at the next check",
       {at(45s), at(30s), at(0s), true, at(30s)},
       KeepAliveAction::kLoss},
      {"answered late but before the check",
       {at(45s), at(30s), at(41s), false, at(30s)},
       KeepAliveAction::kNothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepAliveCheck(c.view, 30s, 10s), c.expected) << c.what;
  }
}

TEST(KeepAlive, PingsComeAtTheSixthCheckAndThenEverySeventh) {
  // A broker that answers each ping at once and sends nothing else; reports in between do
  // not postpone the pings, since QoS 0 draws no answer.
  const Clock::time_point t0{};
  Clock::time_point lastSent = t0, lastReceived = t0;
  std::vector<int> pingChecks;
  for (int check = 1; check <= 30; ++check) {
    const auto now = t0 + check * 5s;
    if (check % 12 == 0) lastSent = now - 1s;  // a report went out a second before
    KeepAliveView view{now, lastSent, lastReceived, false, {}};
    if (keepAliveCheck(view, 30s, 10s) == KeepAliveAction::kSendPing) {
      pingChecks.push_back(check);
      lastSent = now + 1ms;      // the ping is written just after the check
      lastReceived = now + 2ms;  // and answered at once
    }
  }
  EXPECT_EQ(pingChecks, (std::vector<int>{6, 13, 20, 27}));
}

// The supervisor waits only for the checks at which something can be due, and these fall on
// the grid where a check at every grid point would have found them.
TEST(KeepAlive, NextUsefulCheckIsWhereTheGridWouldActFirst) {
  const Clock::time_point t0{};
  const auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
  struct Case {
    const char* what;
    KeepAliveView view;  // its `now` is not used
    Clock::time_point lastCheck;
    Clock::time_point expected;
  } cases[] = {
      {"fresh connection: the sixth check", {{}, at(0s), at(0s), false, {}}, at(0s), at(30s)},
      {"a report does not postpone it", {{}, at(12s), at(0s), false, {}}, at(0s), at(30s)},
      {"answered ping: the seventh check after it",
       {{}, at(30'001ms), at(30'002ms), false, at(30'001ms)},
       at(30s),
       at(65s)},
      {"outstanding ping: the first check 10 s after it",
       {{}, at(30'001ms), at(0s), true, at(30'001ms)},
       at(30s),
       at(45s)},
      {"a due check already passed: the next grid point",
       {{}, at(0s), at(0s), false, {}},
       at(31s),
       at(35s)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextUsefulCheck(c.view, 30s, 10s, t0, c.lastCheck), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace ostrel
