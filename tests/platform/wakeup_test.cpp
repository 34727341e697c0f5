// The wake-up that a supervisor polls beside its socket.

#include "platform/wakeup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(WakeUp, SignalsCoalesceAndOneWaitTakesThemAll) {
  auto wakeUp = WakeUp::create();
  ASSERT_TRUE(wakeUp) << wakeUp.error().text();
  for (int i = 0; i < 3; ++i) wakeUp->signal();
  EXPECT_TRUE(wakeUp->wait(Clock::now()));
  const auto start = Clock::now();
  EXPECT_FALSE(wakeUp->wait(start + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms) << "the wait ended before its deadline";
}

TEST(WakeUp, ASignalFromAnotherThreadEndsAWaitWithoutLimit) {
  auto wakeUp = WakeUp::create();
  ASSERT_TRUE(wakeUp) << wakeUp.error().text();
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);  // lets the wait below begin first
    wakeUp->signal();
  });
  EXPECT_TRUE(wakeUp->wait(std::nullopt));
  signaller.join();
  wakeUp->drain();  // nothing is left to take
  EXPECT_FALSE(wakeUp->wait(Clock::now()));
}

}  // namespace
}  // namespace ostrel
