/*
 * Turns session callbacks into a timestamped list that a test can wait on and copy. The callbacks
 * from observer() keep a pointer to this object, so it must outlive the session that calls them.
 * They append under the mutex that waitForCount() and events() also take.
 */
#pragma once
// A session observer for tests: what it heard, in order, with the times.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "session/broker_list.h"
#include "session/session_observer.h"

namespace ostrel::testing {

// What the observer heard, in order.
class Heard {
 public:
  struct Event {
    std::string what;  // "lost", "tryFailed", "connected"
    std::string text;  // the cause, or the broker
    Clock::time_point at;
    // Left at the clock's epoch for "connected", where observer() passes {}.
    Clock::time_point nextTry;
  };

  SessionObserver observer() {
    return {
        .lost = [this](const Error& cause,
                       Clock::time_point next) { add("lost", cause.text(), next); },
        .tryFailed = [this](const Error& cause,
                            Clock::time_point next) { add("tryFailed", cause.text(), next); },
        .connected = [this](const Url& broker, bool) { add("connected", brokerText(broker), {}); }};
  }

  // Counts from the start, not since the last call: with two events held, a wait for 2 returns at
  // once and the next event needs a 3.
  bool waitForCount(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(std::string what, std::string text, Clock::time_point next) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::move(what), std::move(text), Clock::now(), next});
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace ostrel::testing
