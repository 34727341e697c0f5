// When the report cycle lists the addresses again while notifications come: driven with a
// made-up clock.

#include "reporter/look_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

constexpr auto kSpacing = 250ms;
constexpr int kBurst = 4;

// The schedule told of a notification every `every` from t0 for `count` of them, a look taken
// whenever one is due (at each notification's time and at each due time between them): the
// looks' times since t0.
std::vector<Clock::duration> looksDuring(Clock::duration every, int count) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  LookSchedule schedule(kSpacing, kBurst);
  std::vector<Clock::duration> looks;
  Clock::time_point now = t0;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point next = t0 + every * i;
    while (auto due = schedule.due()) {
      if (*due > next) break;
      now = std::max(now, *due);
      if (schedule.take(now)) looks.push_back(now - t0);
    }
    now = next;
    schedule.notified();
    if (schedule.take(now)) looks.push_back(now - t0);
  }
  while (auto due = schedule.due()) {
    now = std::max(now, *due);
    if (schedule.take(now)) looks.push_back(now - t0);
  }
  return looks;
}

TEST(LookSchedule, AQuietHostLooksAtOnceEveryTime) {
  // One notification a second: each looked at when it comes.
  const auto looks = looksDuring(1s, 5);
  EXPECT_EQ(looks, (std::vector<Clock::duration>{0s, 1s, 2s, 3s, 4s}));
}

TEST(LookSchedule, AFloodGetsABurstThenOneLookPerSpacingAndOneAfterTheLast) {
  // 10,000 notifications 100 us apart: a second's flood.
  const auto looks = looksDuring(100us, 10000);
  ASSERT_GE(looks.size(), 4u);
  // The burst at once, with the flood's first notifications.
  EXPECT_LT(looks[kBurst - 1], 1ms);
  for (std::size_t i = kBurst; i < looks.size(); ++i) {
    EXPECT_GE(looks[i] - looks[i - 1], kSpacing - 1ms) << "look " << i;
  }
  // The last notification (at 999.9 ms) is looked at, within a spacing.
  EXPECT_GE(looks.back(), 999900us);
  EXPECT_LE(looks.back(), 999900us + kSpacing);
  EXPECT_LE(looks.size(), static_cast<std::size_t>(kBurst + 1s / kSpacing + 1));
}

TEST(LookSchedule, AHeldLookWaitsAndAReportSeesEverything) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  LookSchedule schedule(kSpacing, kBurst);
  EXPECT_EQ(schedule.due(), std::nullopt);
  schedule.notified();
  ASSERT_TRUE(schedule.take(t0));
  EXPECT_EQ(schedule.due(), std::nullopt);
  // A change was reported: nothing before the hold ends.
  schedule.hold(t0 + 1s);
  schedule.notified();
  EXPECT_EQ(schedule.due(), t0 + 1s);
  EXPECT_FALSE(schedule.take(t0 + 999ms));
  EXPECT_TRUE(schedule.take(t0 + 1s));
  // A tick's report listed anyway: nothing waits any more.
  schedule.notified();
  schedule.seen();
  EXPECT_EQ(schedule.due(), std::nullopt);
  EXPECT_FALSE(schedule.take(t0 + 5s));
}

}  // namespace
}  // namespace ostrel
