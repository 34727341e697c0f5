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
  // The fraction, from 0 to 1, by which a pause may be shortened at random, so that hosts that
  // lost one broker together do not all come back at the same instant: a pause p becomes
  // p·(1 − jitter·draw), and the pause of 0 that skipFirst gives becomes initial·jitter·draw.
  // 0: the pauses exactly as computed.
  double jitter = 0;
};

// One table per session, kept for its whole life; maps a situation to its last pause and
// the time that pause was computed.
class BackoffTable {
 public:
  // The pause to sleep for `situation` at `now` (0: no pause), shortened by params.jitter
  // times `draw`, a random number from 0 to 1 that the caller drew. The table goes on from the
  // pause as computed, whatever the draw. One computation per situation at a time; safe to call
  // from several threads.
  std::chrono::nanoseconds pause(std::string_view situation, const BackoffParams& params,
                                 Clock::time_point now, double draw = 0);

  // The last pause computed for `situation` was cut short (the network came back): the next
  // computation for it, unless the situation has restarted by then, gives that pause again
  // instead of doubling it.
  void hold(std::string_view situation);

  // Every situation starts afresh, as if none had come before.
  void forget();

 private:
  struct Entry {
    std::chrono::nanoseconds lastSleep{0};
    Clock::time_point lastFailure;
    bool held = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ostrel
