#pragma once
// A wake-up that one thread signals and another waits for, alone or in a poll beside other
// descriptors (an eventfd). Signals coalesce: however many came, one wait consumes them all.

#include <optional>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace ostrel {

class WakeUp {
 public:
  // Fails with the system's text when no descriptor can be had.
  static Result<WakeUp> create();

  // Safe from any thread, at any time while the WakeUp lives.
  void signal();
  // Waits until a signal has come or `deadline` passes (none: no limit); true when signalled.
  // Consumes the signals.
  bool wait(std::optional<Clock::time_point> deadline);
  // Consumes the signals that have come, without waiting.
  void drain();
  // For a poll beside other descriptors: readable while a signal waits.
  int descriptor() const { return fd_.get(); }

 private:
  explicit WakeUp(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace ostrel
