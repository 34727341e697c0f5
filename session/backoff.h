#pragma once
// The pauses between reconnection attempts: a pure computation over explicit time points.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace ostrel {

struct BackoffParams {
  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds maximum;
  std::chrono::nanoseconds processing;
  bool skipFirst = false;
};

// One table per session, kept for its whole life; maps a situation to its last pause and
// the time that pause was computed.
class BackoffTable {
 public:
  // The pause to sleep for `situation` at `now` (0: no pause). One computation per situation
  // at a time; safe to call from several threads.
  std::chrono::nanoseconds pause(std::string_view situation, const BackoffParams& params,
                                 Clock::time_point now);

 private:
  struct Entry {
    std::chrono::nanoseconds lastSleep{0};
    Clock::time_point lastFailure;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ostrel
