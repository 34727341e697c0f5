#include "platform/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errno_text.h"

namespace ostrel {

Result<WakeUp> WakeUp::create() {
  OwnedFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return std::unexpected(Error("eventfd: " + errnoText(errno)));
  return WakeUp(std::move(fd));
}

void WakeUp::signal() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then a signal is waiting anyway.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeUp::drain() {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

bool WakeUp::wait(std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd entry{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) {
      drain();
      return true;
    }
    if (ready == 0 && Clock::now() >= *deadline) return false;
    if (ready < 0 && errno != EINTR) return false;
    // EINTR, or a poll that ended a little early: wait for the rest.
  }
}

}  // namespace ostrel
