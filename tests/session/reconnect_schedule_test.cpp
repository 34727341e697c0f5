// The reconnection pauses across losses, failed tries and the network's return, computed
// without waiting: with and without a cap, with the fresh start after a stable connection, and
// with the pauses the network's return cuts short.

#include "session/reconnect_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Clock::time_point kStart = Clock::time_point{} + 5h;

// One event of a schedule, at `at` after kStart, and the pause it must give.
struct Event {
  enum Kind { kLoss, kHostLoss, kFailure, kCut } kind;
  milliseconds at;
  milliseconds upFor = 0ms;  // kLoss, kHostLoss: how long the lost connection had been up
  std::optional<milliseconds> pause = std::nullopt;  // none for kCut
};

struct Scenario {
  const char* name;
  ReconnectParams params;
  std::vector<Event> events;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

constexpr ReconnectParams kToday{};
constexpr ReconnectParams kCapped30{.maximum = 30s, .freshAfterStable = true};
constexpr ReconnectParams kCapped600{.maximum = 600s, .freshAfterStable = true};

class ScheduleScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ScheduleScenario, Pauses) {
  ReconnectSchedule schedule(GetParam().params);
  for (const Event& event : GetParam().events) {
    const auto now = kStart + event.at;
    nanoseconds pause{0};
    switch (event.kind) {
      case Event::kLoss:
      case Event::kHostLoss:
        pause = schedule.afterLoss(now, event.upFor, event.kind == Event::kHostLoss, 0);
        break;
      case Event::kFailure:
        pause = schedule.afterFailure(now, 0);
        break;
      case Event::kCut:
        schedule.cutShort();
        continue;
    }
    EXPECT_EQ(pause, nanoseconds(*event.pause)) << "event at " << event.at.count() << " ms";
  }
}

// A cable cut a minute before a broker restart: tries refused at once, 1, 2, 4, ... 32 s apart,
// then the cable back and a good connection of 40 s, then the broker restarts and refuses for
// a while. Today the restart's tries go on from 32 s: 64 s; with a cap they start afresh and no
// pause passes 30 s.
std::vector<Event> cableThenRestart(milliseconds sixthPause, milliseconds lastPause) {
  return {{Event::kLoss, 0ms, 600s, 0ms},
          {Event::kFailure, 0ms, 0ms, 1000ms},
          {Event::kFailure, 1s, 0ms, 2000ms},
          {Event::kFailure, 3s, 0ms, 4000ms},
          {Event::kFailure, 7s, 0ms, 8000ms},
          {Event::kFailure, 15s, 0ms, 16000ms},
          {Event::kFailure, 31s, 0ms, sixthPause},
          // connected at about 63 s, lost at 103 s
          {Event::kLoss, 103s, 40s, 0ms},
          {Event::kFailure, 103s, 0ms, lastPause}};
}

// Incidents 15 to 40 s apart, each ended by a good reconnection after one failed try: today
// the pauses after the failures grow, with a cap set each incident starts afresh.
std::vector<Event> shortIncidents(std::vector<milliseconds> pauses) {
  std::vector<Event> out;
  milliseconds at = 0ms;
  for (const milliseconds pause : pauses) {
    out.push_back({Event::kLoss, at, 35s, 0ms});
    out.push_back({Event::kFailure, at, 0ms, pause});
    at += pause + 20s;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, ScheduleScenario,
    ::testing::Values(Scenario{"TodayTheBackOffCarriesOverToTheNextIncident", kToday,
                               cableThenRestart(32000ms, 64000ms)},
                      Scenario{"CappedTheNextIncidentStartsAfresh", kCapped30,
                               cableThenRestart(30000ms, 1000ms)},
                      Scenario{"TodayShortIncidentsGrowThePause", kToday,
                               shortIncidents({1s, 2s, 4s, 8s, 16s, 32s})},
                      Scenario{"WithTheVariableSetShortIncidentsStartAfresh", kCapped600,
                               shortIncidents({1s, 1s, 1s, 1s, 1s, 1s})},
                      // A connection shorter than the keep-alive interval is no proof that the
                      // broker is back: the schedule goes on, up to the cap.
                      Scenario{"AShortConnectionContinuesTheSchedule",
                               kCapped30,
                               {{Event::kLoss, 0ms, 600s, 0ms},
                                {Event::kFailure, 0ms, 0ms, 1000ms},
                                {Event::kFailure, 1s, 0ms, 2000ms},
                                {Event::kFailure, 3s, 0ms, 4000ms},
                                {Event::kFailure, 7s, 0ms, 8000ms},
                                {Event::kFailure, 15s, 0ms, 16000ms},
                                {Event::kFailure, 31s, 0ms, 30000ms},
                                {Event::kLoss, 62s, 29s, 0ms},
                                {Event::kFailure, 63s, 0ms, 30000ms},
                                {Event::kFailure, 93s, 0ms, 30000ms}}},
                      // The pause the network's return cut short is given again, not doubled; the
                      // one after that doubles as before.
                      Scenario{"ACutPauseIsNotDoubled",
                               kToday,
                               {{Event::kLoss, 0ms, 600s, 0ms},
                                {Event::kFailure, 0ms, 0ms, 1000ms},
                                {Event::kFailure, 1s, 0ms, 2000ms},
                                {Event::kFailure, 3s, 0ms, 4000ms},
                                {Event::kCut, 4s},
                                {Event::kFailure, 4s, 0ms, 4000ms},
                                {Event::kFailure, 8s, 0ms, 8000ms}}},
                      // The host's own loss (its address removed) is followed by a try at once, and
                      // the schedule it leaves is the one before: the next broker loss within the
                      // window goes on from it.
                      Scenario{"TheHostsOwnLossCallsForNoPause",
                               kToday,
                               {{Event::kLoss, 0ms, 600s, 0ms},
                                {Event::kLoss, 2s, 2s, 1000ms},
                                {Event::kHostLoss, 4s, 1s, 0ms},
                                {Event::kLoss, 5s, 1s, 2000ms}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The cap holds for every pause however the jitter draws, and the jitter only shortens.
TEST(ReconnectSchedule, JitterNeverLengthensACappedPause) {
  ReconnectSchedule schedule({.maximum = 5s, .jitter = 1.0, .freshAfterStable = true});
  (void)schedule.afterLoss(kStart, 600s, false, 1.0);
  for (int i = 0; i < 12; ++i) {
    const double draw = (i % 4) / 3.0;
    const auto pause = schedule.afterFailure(kStart + std::chrono::seconds(i), draw);
    EXPECT_LE(pause, nanoseconds(5s)) << "failure " << i;
    EXPECT_GE(pause, nanoseconds(0)) << "failure " << i;
  }
}

// Once the network is back, the next try starts at once, or, with a jitter, within the window
// of a first try: the initial pause times the share times the draw.
TEST(ReconnectSchedule, NetworkBackWindow) {
  for (const auto& [jitter, draw, expected] : std::vector<std::tuple<double, double, milliseconds>>{
           {0.0, 0.7, 0ms}, {0.5, 0.0, 0ms}, {0.5, 1.0, 500ms}, {1.0, 0.25, 250ms}}) {
    ReconnectSchedule schedule({.jitter = jitter});
    EXPECT_EQ(schedule.afterNetworkBack(draw), nanoseconds(expected))
        << "jitter " << jitter << ", draw " << draw;
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// A pause cut short by the network is repeated once in full: the repeat may not be cut, the
// pause after it may again.
TEST(ReconnectSchedule, TheRepeatOfACutPauseRunsOut) {
  ReconnectSchedule schedule(kToday);
  (void)schedule.afterLoss(kStart, 600s, false, 0);
  EXPECT_EQ(schedule.afterFailure(kStart, 0), nanoseconds(1s));
  EXPECT_TRUE(schedule.mayBeCut());
  schedule.cutShort();
  EXPECT_EQ(schedule.afterFailure(kStart + 100ms, 0), nanoseconds(1s));
  EXPECT_FALSE(schedule.mayBeCut());
  EXPECT_EQ(schedule.afterFailure(kStart + 1100ms, 0), nanoseconds(2s));
  EXPECT_TRUE(schedule.mayBeCut());
}

}  // namespace
}  // namespace ostrel
