#include "session/handover.h"

namespace ostrel {

bool Handover::offer(Publication& publication, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Publications come from one caller at a time; a second caller waits its turn.
  if (!changed_.wait_until(lock, deadline, [&] { return offered_ == nullptr; })) return false;
  offered_ = &publication;
  changed_.notify_all();
  if (changed_.wait_until(lock, deadline, [&] { return offered_ != &publication; })) return true;
  offered_ = nullptr;  // withdrawn unsent
  changed_.notify_all();
  return false;
}

void Handover::wake() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace ostrel
