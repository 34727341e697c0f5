#include "session/session.h"

namespace ostrel {

void Completion::wait() {
  std::unique_lock lock(mutex_);
  fired_.wait(lock, [this] { return done_; });
}

bool Completion::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return fired_.wait_for(lock, timeout, [this] { return done_; });
}

Error Completion::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint8_t Completion::returnCode() const {
  std::lock_guard lock(mutex_);
  return returnCode_;
}

bool Completion::sessionPresent() const {
  std::lock_guard lock(mutex_);
  return sessionPresent_;
}

void Completion::fire(Error error, std::uint8_t returnCode, bool sessionPresent) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    error_ = std::move(error);
    returnCode_ = returnCode;
    sessionPresent_ = sessionPresent;
    done_ = true;
  }
  fired_.notify_all();
}

}  // namespace ostrel
