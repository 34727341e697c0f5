#include "platform/socket_abort.h"

#include <sys/socket.h>

namespace ostrel {

void abortSocket(int fd) {
  const linger resetAtClose{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetAtClose, sizeof resetAtClose);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ostrel
