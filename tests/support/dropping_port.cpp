/*
 * Binds a loopback listener to a port the kernel picks, then starts more connections than its
 * queue takes and keeps their sockets open.
 */
#include "support/dropping_port.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrel::testing {

DroppingPort::DroppingPort() {
  listener_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ::listen(listener_.get(), 0);
  // Linux queues one connection even with a backlog of 0; non-blocking connects keep the later
  // fillers from hanging here.
  for (auto& filler : fillers_) {
    filler = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
}

}  // namespace ostrel::testing
