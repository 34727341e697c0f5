#include "platform/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <string>

#include "platform/errno_text.h"

namespace ostrel {

Error waitReady(int fd, short events, std::optional<Clock::time_point> limit) {
  for (;;) {
    int timeout = -1;
    if (limit) {
      const auto now = Clock::now();
      if (now >= *limit) return Error(std::string(kTimeout), ErrorKind::kTimeout);
      timeout = pollMilliseconds(*limit - now);
    }
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return Error(errnoText(errno));
  }
}

ByteStream::Readiness waitSocketOrOther(int fd, short events, int other,
                                        std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) timeout = pollMilliseconds(*deadline - Clock::now());
    pollfd entries[2] = {{fd, events, 0}, {other, POLLIN, 0}};
    const int ready = ::poll(entries, 2, timeout);
    if (ready > 0) return {entries[0].revents != 0, entries[1].revents != 0};
    if (ready == 0 || errno != EINTR) return {};
  }
}

}  // namespace ostrel
