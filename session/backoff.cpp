/*
 * Keeps a pause per situation that doubles while failures follow closely and starts over after a
 * quiet spell; the mutex covers the lookup and the update together.
 */
#include "session/backoff.h"

#include <algorithm>

namespace ostrel {

std::chrono::nanoseconds BackoffTable::pause(std::string_view situation,
                                             const BackoffParams& params, Clock::time_point now) {
  using std::chrono::nanoseconds;
  const nanoseconds initial = std::min(params.initial, params.maximum);
  const nanoseconds restart = params.skipFirst ? nanoseconds(0) : initial;

  std::lock_guard lock(mutex_);
  auto it = entries_.find(situation);
  if (it == entries_.end()) {
    entries_.emplace(std::string(situation), Entry{.lastSleep = restart, .lastFailure = now});
    return restart;
  }
  Entry& entry = it->second;
  const nanoseconds elapsed = now - entry.lastFailure;
  entry.lastFailure = now;
  // The elapsed time includes the last pause itself, hence the sum: after a 4 s pause with 3 s of
  // processing, only a failure more than 10 s later starts over.
  if (elapsed > entry.lastSleep + 2 * params.processing) {
    entry.lastSleep = restart;
  } else if (entry.lastSleep == nanoseconds(0)) {
    // Doubling zero would stay at zero for good, so a skipped first pause is followed by the
    // initial one.
    entry.lastSleep = initial;
  } else {
    // Compared before doubling so that a long maximum cannot overflow the doubled value.
    entry.lastSleep = entry.lastSleep > params.maximum / 2 ? params.maximum : entry.lastSleep * 2;
  }
  return entry.lastSleep;
}

}  // namespace ostrel
