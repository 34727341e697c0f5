#include "platform/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// An arbitrary origin, so that nothing relies on the grid starting at the clock's epoch.
const Clock::time_point kOrigin = Clock::time_point{} + 12345s;

Clock::time_point at(Seconds offset) {
  return kOrigin + offset;
}

TEST(Ticker, NextGridPointIsTheFirstGridPointStrictlyLater) {
  struct Case {
    Seconds after;
    Seconds expected;
  };
  const Case cases[] = {
      {0s, 60s},    {1s, 60s},      {59s, 60s},     {60s, 120s},   {61s, 120s},
      {150s, 180s}, {3600s, 3660s}, {3599s, 3600s}, {-1000s, 60s},  // before the origin: still the
                                                                    // first due time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    EXPECT_EQ(nextGridPoint(kOrigin, 60s, at(c.after)), at(c.expected));
  }
}

TEST(Ticker, NextGridPointWorksBelowOneSecond) {
  EXPECT_EQ(nextGridPoint(kOrigin, 50ms, kOrigin + 175ms), kOrigin + 200ms);
  EXPECT_EQ(nextGridPoint(kOrigin, 50ms, kOrigin + 200ms), kOrigin + 250ms);
}

// The report cycle on a 60 s ticker created at the origin: the first report starts at once,
// every later one when a wait for a tick returns. Reports last as given; the result is the start
// of every report, including the one after the last given duration.
std::vector<Seconds> reportStarts(const std::vector<Seconds>& durations) {
  std::vector<Seconds> starts = {0s};
  Clock::time_point lastTake = kOrigin;
  for (Seconds duration : durations) {
    const Clock::time_point end = at(starts.back() + duration);
    lastTake = tickTakenAt(kOrigin, 60s, lastTake, end);
    starts.push_back(std::chrono::duration_cast<Seconds>(lastTake - kOrigin));
  }
  return starts;
}

TEST(Ticker, TicksFallingDueDuringAReportAreCoalesced) {
  struct Case {
    const char* name;
    std::vector<Seconds> durations;
    std::vector<Seconds> starts;
  };
  const Case cases[] = {
      {"short reports keep the rhythm", {10s, 10s, 10s}, {0s, 60s, 120s, 180s}},
      {"instant reports", {0s, 0s}, {0s, 60s, 120s}},
      {"report ending on a due time takes that tick", {60s, 60s}, {0s, 60s, 120s}},
      // Of the ticks due at 60 and 120 the first waits, the second is dropped.
      {"first report runs 150 s", {150s, 5s, 5s}, {0s, 150s, 180s, 240s}},
      {"slow report after a late one", {150s, 40s, 1s}, {0s, 150s, 190s, 240s}},
      // A process held up past several due times gets one tick; the grid stays.
      {"held up past six due times", {400s, 1s, 1s}, {0s, 400s, 420s, 480s}},
      {"every report slow", {70s, 70s, 70s}, {0s, 70s, 140s, 210s}},
      {"one slow report among fast ones", {10s, 100s, 10s}, {0s, 60s, 160s, 180s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportStarts(c.durations), c.starts);
  }
}

TEST(Ticker, TickWaitsOnceTheFirstDueTimeHasCome) {
  struct Case {
    Seconds now;
    bool waiting;
  };
  const Case cases[] = {
      {0s, false}, {59s, false}, {60s, true}, {61s, true}, {150s, true}, {10000s, true},
  };
  const Ticker ticker(60s, kOrigin);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.count());
    EXPECT_EQ(ticker.tickWaiting(at(c.now)), c.waiting);
  }
}

TEST(Ticker, SlowConsumerGetsOneTickNotABacklog) {
  constexpr auto kPeriod = 50ms;
  const Clock::time_point origin = Clock::now();
  Ticker ticker(kPeriod, origin);

  // The consumer is busy past three due times.
  std::this_thread::sleep_until(origin + 3 * kPeriod + kPeriod / 2);
  const Clock::time_point beforeFirstTake = Clock::now();
  EXPECT_TRUE(ticker.tickWaiting(beforeFirstTake));
  ticker.wait();

  // Had the missed ticks been queued, this wait would return at once. It sleeps instead until
  // the grid point after the tick just taken.
  ticker.wait();
  EXPECT_GE(Clock::now(), nextGridPoint(origin, kPeriod, beforeFirstTake));
}

// A consumer that polls on due() and takes with takeIfWaiting: ticks stay on the grid whatever
// wakes the consumer between them, and a late take coalesces the due times it passed.
TEST(Ticker, PollingConsumerStaysOnTheGridAndCoalesces) {
  Ticker ticker(60s, kOrigin);
  EXPECT_EQ(ticker.due(), at(60s));
  // Woken for something else (a change report) before the tick: nothing is taken.
  EXPECT_FALSE(ticker.takeIfWaiting(at(10s)));
  EXPECT_FALSE(ticker.takeIfWaiting(at(59s)));
  EXPECT_EQ(ticker.due(), at(60s));
  EXPECT_TRUE(ticker.takeIfWaiting(at(60s)));
  EXPECT_FALSE(ticker.takeIfWaiting(at(60s)));
  EXPECT_EQ(ticker.due(), at(120s));
  // Taken 2.5 periods late: one tick, and the next due time is the grid point after the take.
  EXPECT_TRUE(ticker.takeIfWaiting(at(270s)));
  EXPECT_FALSE(ticker.takeIfWaiting(at(271s)));
  EXPECT_EQ(ticker.due(), at(300s));
}

}  // namespace
}  // namespace ostrel
