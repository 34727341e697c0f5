#include "platform/service_notify.h"

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace ostrel {
namespace {

// A whole decimal number, or 0 for anything else.
std::uint64_t decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string_view socketName, std::string_view watchdogUsec,
                                 std::string_view watchdogPid, pid_t self) {
  const bool abstract = socketName.starts_with('@');
  if (!abstract && !socketName.starts_with('/')) return;
  // A path needs no terminating NUL in the address, but has to fit sun_path; an abstract name
  // is sun_path's first byte NUL, then the name's bytes.
  if (socketName.size() > sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socketName.data(), socketName.size());
  if (abstract) address_.sun_path[0] = '\0';
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  watchdog_ = active() && decimal(watchdogUsec) > 0 &&
              (watchdogPid.empty() || decimal(watchdogPid) == static_cast<std::uint64_t>(self));
}

void ServiceNotifier::ready() const {
  send("READY=1");
}

void ServiceNotifier::extendStart(std::chrono::microseconds by) const {
  send("EXTEND_TIMEOUT_USEC=" + std::to_string(by.count()));
}

void ServiceNotifier::reported(std::string_view outcome) const {
  if (!active()) return;
  std::string message = statusLine(outcome);
  if (watchdog_) message += "\nWATCHDOG=1";
  send(message);
}

void ServiceNotifier::send(std::string_view message) const {
  if (!active()) return;
  // Never waits for room in the manager's queue: a report cycle blocked here would be the very
  // wedge the watchdog is there to catch.
  [[maybe_unused]] const ssize_t sent =
      ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&address_), addressLength_);
}

std::string statusLine(std::string_view text, std::size_t limit) {
  text = utf8Prefix(text, limit);
  std::string line = "STATUS=";
  line.reserve(line.size() + text.size());
  for (const char c : text) {
    line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return line;
}

}  // namespace ostrel
