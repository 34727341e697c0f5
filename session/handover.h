#pragma once
// The hand-over of publications from callers to a connection's output side: a rendezvous, not
// a queue. An offer succeeds only at the moment an output side takes it; it outlives the
// connections, so when one connection stops taking, the next one can take the same waiting
// offer.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/clock.h"
#include "session/packet.h"
#include "session/session.h"

namespace ostrel {

struct Publication {
  mqtt::Bytes packet;  // the whole PUBLISH
  CompletionPtr completion;
};

class Handover {
 public:
  // Offers `publication` and waits until an output side takes it or `deadline` passes. On
  // false the publication was not taken and is still the caller's.
  bool offer(Publication& publication, Clock::time_point deadline);

  // Waits for an offer and takes it; returns nothing once `stopped()` holds. The stop is seen
  // promptly when whoever sets it calls wake() afterwards.
  template <class Stopped>
  std::optional<Publication> take(Stopped stopped) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return offered_ != nullptr || stopped(); });
    if (stopped()) return std::nullopt;
    Publication taken = std::move(*offered_);
    offered_ = nullptr;
    lock.unlock();
    changed_.notify_all();
    return taken;
  }

  // Wakes every waiting output side so it looks at its stop condition again.
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Publication* offered_ = nullptr;
};

}  // namespace ostrel
