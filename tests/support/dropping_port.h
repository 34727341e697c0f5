#pragma once
// A loopback port whose connection requests are dropped: a listener whose accept queue is full,
// so that the kernel drops further SYNs and a connect to it hangs until its caller gives up, as
// it does towards a host that is down behind a router.

#include <array>
#include <cstdint>
#include <utility>

#include "platform/owned_fd.h"

namespace ostrel::testing {

class DroppingPort {
 public:
  DroppingPort();
  std::uint16_t port() const { return port_; }
  // Hands the listener over with its accept queue still full, to a broker that starts accepting
  // later: the connection requests dropped until then are answered when they are sent again.
  OwnedFd releaseListener() { return std::move(listener_); }

 private:
  OwnedFd listener_;
  std::array<OwnedFd, 4> fillers_;  // the connections that fill the accept queue
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::testing
