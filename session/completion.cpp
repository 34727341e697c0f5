/*
 * Hands one result from the thread that fires to those that wait, all under one mutex; the getters
 * do not wait and give the defaults until then.
 */
#include "session/completion.h"

namespace ostrel {

void SessionCompletion::wait() {
  std::unique_lock lock(mutex_);
  // The predicate lets a wait that starts after the firing return at once, and ignores spurious
  // wake-ups.
  fired_.wait(lock, [this] { return done_; });
}

bool SessionCompletion::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return fired_.wait_for(lock, timeout, [this] { return done_; });
}

Error SessionCompletion::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint8_t SessionCompletion::returnCode() const {
  std::lock_guard lock(mutex_);
  return returnCode_;
}

bool SessionCompletion::sessionPresent() const {
  std::lock_guard lock(mutex_);
  return sessionPresent_;
}

void SessionCompletion::fire(Error error, std::uint8_t returnCode, bool sessionPresent) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    error_ = std::move(error);
    returnCode_ = returnCode;
    sessionPresent_ = sessionPresent;
    done_ = true;
  }
  // Notified after the unlock, so that a woken waiter need not block on the mutex still held here.
  fired_.notify_all();
}

SessionCompletionPtr firedCompletion(Error error) {
  auto completion = std::make_shared<SessionCompletion>();
  completion->fire(std::move(error));
  return completion;
}

}  // namespace ostrel
