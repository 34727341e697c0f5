#pragma once
// A publication that gets stuck in its write, for the tests of a broker that stops reading.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "session/broker_session.h"
#include "support/thread_state.h"

namespace ostrel::testing {

// A publication far larger than the socket buffers hold, published on a thread of its own:
// its write fills the buffers and then waits for room that a stalled broker never makes. The
// constructor returns once it waits so, holding the socket's write turn.
class HugePublication {
 public:
  explicit HugePublication(BrokerSession& session)
      : payload_(32 << 20, 'x'), thread_([this, &session] {
          tid_.set_value(::gettid());
          done_.set_value(session.publish("host/big", 0, true, payload_));
        }) {
    // Asleep through 50 samples in a row: in the wait for room, not a passing wait for a lock.
    const pid_t tid = tid_.get_future().get();
    int asleep = 0;
    for (const auto until = Clock::now() + std::chrono::seconds(20);
         asleep < 50 && Clock::now() < until;) {
      asleep = threadSleeps(tid) ? asleep + 1 : 0;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(1));  // observing another thread's progress from a test
    }
  }
  ~HugePublication() { thread_.join(); }

  // The completion, once publish has returned it; null when that takes longer than `limit`.
  SessionCompletionPtr completion(std::chrono::milliseconds limit) {
    if (done_future_.wait_for(limit) != std::future_status::ready) return nullptr;
    return done_future_.get();
  }

 private:
  const std::string payload_;
  std::promise<pid_t> tid_;
  std::promise<SessionCompletionPtr> done_;
  std::shared_future<SessionCompletionPtr> done_future_ = done_.get_future().share();
  std::thread thread_;
};

// The stuck publication given up with its connection ("use of closed network connection"), and
// `next`, published behind it, sent on the connection that followed.
inline void expectFreedThenNextSent(HugePublication& huge, SessionCompletion& next) {
  const auto freed = huge.completion(std::chrono::seconds(8));
  ASSERT_TRUE(freed) << "the stuck write was never given up";
  ASSERT_TRUE(freed->waitFor(std::chrono::milliseconds(0)));
  EXPECT_NE(freed->error().text().find("use of closed network connection"), std::string::npos)
      << freed->error().text();
  ASSERT_TRUE(next.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(next.error().text(), "");
}

}  // namespace ostrel::testing
