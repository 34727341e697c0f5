#pragma once
// What the session tells of its connection's life to whoever wants to know (the daemon's log
// and its service status): the session writes no log line itself. Each callback is optional,
// runs on the session's own thread and must return soon; none may call into the session.

#include <functional>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/url.h"

namespace ostrel {

struct SessionObserver {
  // The connection was lost with `cause`; the first reconnection try is due at `nextTry`.
  std::function<void(const Error& cause, Clock::time_point nextTry)> lost;
  // A reconnection try failed with `cause`; the next one is due at `nextTry`.
  std::function<void(const Error& cause, Clock::time_point nextTry)> tryFailed;
  // `broker` accepted a connection, once publications can go out on it: the first one
  // (`reconnection` false) and every reconnection (true).
  std::function<void(const Url& broker, bool reconnection)> connected;
};

}  // namespace ostrel
