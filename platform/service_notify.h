#pragma once
// Notifications to the service manager (systemd's sd_notify protocol): one datagram of
// "NAME=value" lines to the AF_UNIX socket that NOTIFY_SOCKET names. Every send is fire and
// forget: a notification that cannot go out (no manager, a full queue) is dropped, and no send
// ever blocks or raises SIGPIPE.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"

namespace ostrel {

class ServiceNotifier {
 public:
  // `socketName`: a path ("/run/systemd/notify") or an abstract name ("@name"); anything else,
  // the empty text included, gives a notifier that is off and has opened nothing. The watchdog
  // is on when `watchdogUsec` is a positive number of microseconds and `watchdogPid` is empty or
  // names `self`.
  ServiceNotifier(std::string_view socketName, std::string_view watchdogUsec,
                  std::string_view watchdogPid, pid_t self);

  bool active() const { return socket_.valid(); }
  bool watchdog() const { return watchdog_; }

  // "READY=1": start-up is complete.
  void ready() const;
  // "EXTEND_TIMEOUT_USEC=<n>": start-up goes on for up to `by` from now; the manager's start
  // time-out ends no sooner than that.
  void extendStart(std::chrono::microseconds by) const;
  // One report has ended with `outcome`, its second log line: "STATUS=<outcome>", and
  // "WATCHDOG=1" when the watchdog is on.
  void reported(std::string_view outcome) const;

  // Sends `message` as one datagram, when active.
  void send(std::string_view message) const;

 private:
  OwnedFd socket_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  bool watchdog_ = false;
};

// The most of a text that STATUS= carries: the datagram stays within what the manager reads.
inline constexpr std::size_t kStatusTextLimit = 1024;

// The STATUS= line for `text`: one line (line feeds and other control characters become
// blanks), cut short after at most `limit` bytes of text without splitting a UTF-8 sequence.
std::string statusLine(std::string_view text, std::size_t limit = kStatusTextLimit);

}  // namespace ostrel
