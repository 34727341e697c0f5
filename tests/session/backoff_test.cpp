#include "session/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::string_view kLost = "connectionLost";
constexpr std::string_view kAttempt = "attemptReconnection";

// The parameters the session uses for its two situations.
const BackoffParams kLostParams{
    .initial = 1s, .maximum = 600s, .processing = 3s, .skipFirst = true};
const BackoffParams kAttemptParams{
    .initial = 1s, .maximum = 600s, .processing = 30s, .skipFirst = false};

const Clock::time_point kStart = Clock::time_point{} + 5h;

// One computation: the situation asked for, when (after kStart), and the pause expected.
struct Step {
  std::string_view situation;
  milliseconds at;
  milliseconds pause;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

class BackoffScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(BackoffScenario, PausesFollowTheTable) {
  BackoffTable table;
  for (const Step& step : GetParam().steps) {
    const BackoffParams& params = step.situation == kLost ? kLostParams : kAttemptParams;
    EXPECT_EQ(table.pause(step.situation, params, kStart + step.at), nanoseconds(step.pause))
        << step.situation << " at " << step.at.count() << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, BackoffScenario,
    ::testing::Values(
        // Every attempt fails at once: the loss pause is 0, the attempts then start at
        // 0, 1, 3, 7, ... 1023, 1623, 2223 s after the loss.
        Scenario{"AttemptsThatFailAtOnce",
                 {{kLost, 0s, 0s},
                  {kAttempt, 0s, 1s},
                  {kAttempt, 1s, 2s},
                  {kAttempt, 3s, 4s},
                  {kAttempt, 7s, 8s},
                  {kAttempt, 15s, 16s},
                  {kAttempt, 31s, 32s},
                  {kAttempt, 63s, 64s},
                  {kAttempt, 127s, 128s},
                  {kAttempt, 255s, 256s},
                  {kAttempt, 511s, 512s},
                  {kAttempt, 1023s, 600s},
                  {kAttempt, 1623s, 600s},
                  {kAttempt, 2223s, 600s}}},
        // The second attempt takes 61 s to fail: more than the pause plus 60 s since the
        // previous failure, so the doubling starts over.
        Scenario{"SlowAttemptRestartsAtInitial",
                 {{kLost, 0s, 0s},
                  {kAttempt, 0s, 1s},
                  {kAttempt, 62s, 1s},
                  {kAttempt, 63s, 2s},
                  {kAttempt, 65s, 4s}}},
        // Exactly the pause plus 60 s is not more, so the doubling goes on; a millisecond more
        // restarts it.
        Scenario{"SixtySecondAttemptKeepsDoubling",
                 {{kAttempt, 0s, 1s},
                  {kAttempt, 61s, 2s},
                  {kAttempt, 123s, 4s},
                  {kAttempt, 187001ms, 1s}}},
        // A broker that accepts and drops every connection at once: only the loss pause is
        // asked for, before each reconnection.
        Scenario{"AcceptAndDropAtOnce",
                 {{kLost, 0s, 0s},
                  {kLost, 0s, 1s},
                  {kLost, 1s, 2s},
                  {kLost, 3s, 4s},
                  {kLost, 7s, 8s},
                  {kLost, 15s, 16s},
                  {kLost, 31s, 32s},
                  {kLost, 63s, 64s},
                  {kLost, 127s, 128s},
                  {kLost, 255s, 256s},
                  {kLost, 511s, 512s},
                  {kLost, 1023s, 600s},
                  {kLost, 1623s, 600s}}},
        // After a pause, the connection lives 6 s (not more): still continual. Then it lives
        // 7 s: the next reconnection starts at once, and the one after that waits 1 s.
        Scenario{"LossMoreThanSixSecondsAfterPauseRestarts",
                 {{kLost, 0s, 0s},
                  {kLost, 0s, 1s},
                  {kLost, 1s, 2s},
                  {kLost, 3s, 4s},
                  // Pause ended at 7 s; lost 6 s later.
                  {kLost, 13s, 8s},
                  // Pause ended at 21 s; lost 7 s later.
                  {kLost, 28s, 0s},
                  {kLost, 28s, 1s}}},
        // A new outage long after a reconnection: no pause before its first attempt, 1 s
        // after the first failure.
        Scenario{"NewOutageLongAfterStartsOver",
                 {{kLost, 0s, 0s},
                  {kAttempt, 0s, 1s},
                  {kAttempt, 1s, 2s},
                  // Reconnected at 3 s, lost again an hour later.
                  {kLost, 3603s, 0s},
                  {kAttempt, 3603s, 1s},
                  {kAttempt, 3604s, 2s}}},
        // A failure within its predecessor's pause plus 60 s continues the doubling, also
        // across a reconnection that lived only a few seconds.
        Scenario{"DoublingContinuesAcrossShortReconnection",
                 {{kLost, 0s, 0s},
                  {kAttempt, 0s, 1s},
                  {kAttempt, 1s, 2s},
                  // Reconnected at 3 s, lost at 13 s (10 s after the 0 s pause: restart).
                  {kLost, 13s, 0s},
                  // 12 s after the failure whose pause was 2 s.
                  {kAttempt, 13s, 4s},
                  {kAttempt, 17s, 8s}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The start times of the attempts follow from the pauses: each attempt fails at once, so the
// next one starts when the pause after it ends.
TEST(Backoff, AttemptStartTimesAfterALoss) {
  BackoffTable table;
  std::vector<long> starts;
  Clock::time_point now = kStart;
  now += table.pause(kLost, kLostParams, now);
  for (int i = 0; i < 13; ++i) {
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - kStart).count());
    now += table.pause(kAttempt, kAttemptParams, now);
  }
  EXPECT_EQ(starts, (std::vector<long>{0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 1623, 2223}));
}

TEST(Backoff, InitialLargerThanMaximumUsesMaximum) {
  BackoffTable table;
  const BackoffParams params{.initial = 5s, .maximum = 3s, .processing = 30s, .skipFirst = false};
  EXPECT_EQ(table.pause("x", params, kStart), nanoseconds(3s));
  EXPECT_EQ(table.pause("x", params, kStart + 3s), nanoseconds(3s));
  EXPECT_EQ(table.pause("x", params, kStart + 200s), nanoseconds(3s));
}

TEST(Backoff, SituationsAreIndependent) {
  BackoffTable table;
  EXPECT_EQ(table.pause(kAttempt, kAttemptParams, kStart), nanoseconds(1s));
  EXPECT_EQ(table.pause(kAttempt, kAttemptParams, kStart + 1s), nanoseconds(2s));
  // The first loss pause is unaffected by the attempts' entry, and the other way round.
  EXPECT_EQ(table.pause(kLost, kLostParams, kStart + 3s), nanoseconds(0s));
  EXPECT_EQ(table.pause(kAttempt, kAttemptParams, kStart + 3s), nanoseconds(4s));
}

struct JitterBound {
  const char* name;
  double jitter;
  double draw;
  // The loss's pause, then the pauses of attempts that each fail at once.
  std::vector<milliseconds> pauses;
};

void PrintTo(const JitterBound& b, std::ostream* os) {
  *os << b.name;
}

class BackoffJitter : public ::testing::TestWithParam<JitterBound> {};

// Each pause p is shortened to p·(1 − jitter·draw), the loss's pause of 0 becomes
// 1 s·jitter·draw, and the doubling goes on from the pauses as computed: the extremes of the
// draw give the bounds [p·(1 − jitter), p] and [0, 1 s·jitter].
TEST_P(BackoffJitter, PausesWithinTheirBounds) {
  BackoffTable table;
  BackoffParams lost = kLostParams;
  BackoffParams attempt = kAttemptParams;
  lost.jitter = attempt.jitter = GetParam().jitter;
  const double draw = GetParam().draw;
  Clock::time_point now = kStart;
  std::vector<milliseconds> pauses;
  pauses.push_back(std::chrono::round<milliseconds>(table.pause(kLost, lost, now, draw)));
  now += pauses.back();
  for (int i = 0; i < 12; ++i) {
    pauses.push_back(std::chrono::round<milliseconds>(table.pause(kAttempt, attempt, now, draw)));
    now += pauses.back();
  }
  EXPECT_EQ(pauses, GetParam().pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BackoffJitter,
    ::testing::Values(
        JitterBound{"NoJitterAnyDraw",
                    0,
                    0.999,
                    {0ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
        JitterBound{"HalfDrawZeroIsTheLongest",
                    0.5,
                    0,
                    {0ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
        JitterBound{"HalfDrawOneIsTheShortest",
                    0.5,
                    1,
                    {500ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
        JitterBound{
            "QuarterMidway",
            0.25,
            0.5,
            {125ms, 875ms, 1750ms, 3500ms, 7s, 14s, 28s, 56s, 112s, 224s, 448s, 525s, 525s}},
        JitterBound{"WholePauseDrawOne",
                    1,
                    1,
                    {1s, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
        // Out of range: clamped to the nearest bound.
        JitterBound{"OutOfRangeClamped",
                    2,
                    -1,
                    {0ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}}),
    [](const auto& info) { return std::string(info.param.name); });

// Draws spread over [0, 1) keep every pause of the sequence within [p·(1 − jitter), p].
TEST(BackoffJitterSpread, EveryDrawWithinTheBounds) {
  const std::vector<nanoseconds> exact{0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s};
  for (const double jitter : {0.1, 0.5, 1.0}) {
    for (int d = 0; d < 100; ++d) {
      const double draw = d / 100.0;
      BackoffTable table;
      BackoffParams lost = kLostParams;
      BackoffParams attempt = kAttemptParams;
      lost.jitter = attempt.jitter = jitter;
      Clock::time_point now = kStart;
      for (std::size_t i = 0; i < exact.size(); ++i) {
        const nanoseconds got = i == 0 ? table.pause(kLost, lost, now, draw)
                                       : table.pause(kAttempt, attempt, now, draw);
        const nanoseconds high =
            i == 0 ? std::chrono::duration_cast<nanoseconds>(1s * jitter) : exact[i];
        const nanoseconds low =
            i == 0 ? 0ns : std::chrono::duration_cast<nanoseconds>(exact[i] * (1 - jitter));
        EXPECT_GE(got, low) << "jitter " << jitter << " draw " << draw << " pause " << i;
        EXPECT_LE(got, high) << "jitter " << jitter << " draw " << draw << " pause " << i;
        now += got;
      }
    }
  }
}

// Each computation is one step: with every call at the same instant, a table shared by
// several threads hands out every doubling exactly once.
TEST(Backoff, ConcurrentCallsNeverLoseAStep) {
  BackoffTable table;
  const BackoffParams params{.initial = 1ns,
                             .maximum = nanoseconds(std::int64_t{1} << 62),
                             .processing = 1h,
                             .skipFirst = false};
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 6;
  std::vector<std::vector<nanoseconds>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) results[t].push_back(table.pause("x", params, kStart));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<nanoseconds> all;
  for (const auto& r : results) all.insert(r.begin(), r.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kCallsEach});
  nanoseconds expected(1);
  for (nanoseconds got : all) {
    EXPECT_EQ(got, expected);
    expected *= 2;
  }
}

}  // namespace
}  // namespace ostrel
