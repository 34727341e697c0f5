// The hand-over of a publication to an output side: a rendezvous with a time limit.

#include "session/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

Publication publication(std::uint8_t tag) {
  // The one-byte packet identifies the publication after the hand-over, and each call makes a
  // `Completion` of its own.
  return {{tag}, std::make_shared<Completion>()};
}

TEST(Handover, OfferSucceedsWhenAnOutputSideTakesIt) {
  Handover handover;
  std::atomic<bool> stopped{false};
  std::optional<Publication> taken;
  // `taken` is written on this thread and read by the test only after `join()`, so it needs no
  // lock.
  std::thread output([&] { taken = handover.take([&] { return stopped.load(); }); });
  auto p = publication(7);
  EXPECT_TRUE(handover.offer(p, Clock::now() + 5s));
  output.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->packet, mqtt::Bytes{7});
}

TEST(Handover, OfferNobodyTakesEndsAtTheLimitAndStaysTheCallers) {
  Handover handover;
  auto p = publication(1);
  const auto start = Clock::now();
  // The limit is a point in time counted from `start`, the same instant the elapsed time below is
  // measured from.
  EXPECT_FALSE(handover.offer(p, start + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(p.packet, mqtt::Bytes{1});
  // A withdrawn offer is not taken later.
  std::atomic<bool> stopped{false};
  // The 50 ms give `take` time to pick up a leftover offer, which would fail the expectation
  // below. The flag is set before `wake()`, so a woken `take` finds its stop condition true.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stopped.store(true);
    handover.wake();
  });
  EXPECT_FALSE(handover.take([&] { return stopped.load(); }));
  stopper.join();
}

TEST(Handover, StoppedOutputSideLeavesTheOfferForTheNextOne) {
  Handover handover;
  std::atomic<bool> firstStopped{false};
  // Whether this thread reaches `take` before or after the `wake()`, it ends empty-handed, because
  // the flag is already set by then.
  std::thread first([&] { EXPECT_FALSE(handover.take([&] { return firstStopped.load(); })); });
  firstStopped.store(true);
  handover.wake();
  first.join();

  auto p = publication(9);
  std::optional<Publication> taken;
  std::thread next([&] {
    std::this_thread::sleep_for(100ms);  // the next connection comes up a little later
    taken = handover.take([] { return false; });
  });
  // The offer begins with no output side present and has to outlast the 100 ms until `next` calls
  // `take`.
  EXPECT_TRUE(handover.offer(p, Clock::now() + 5s));
  next.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->packet, mqtt::Bytes{9});
}

}  // namespace
}  // namespace ostrel
