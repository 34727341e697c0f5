#pragma once
// Name resolution with a bound on what a resolver that never answers can cost.
//
// The system resolver (getaddrinfo) cannot be interrupted, so a lookup that must end at a
// deadline runs on a thread of its own while its caller waits for it. One Resolver holds at
// most one such lookup at any time:
// - the lookup runs on one joinable thread that exists only while it runs; the caller that
//   takes its result joins it, else the next call after it has ended, or the destructor;
// - a caller whose deadline passes gets the time-out and leaves the lookup in flight;
// - a later call for the same host and port takes the lookup over: it waits for it and has its
//   result when it comes;
// - a call for another host or port waits, within its own deadline, for the lookup in flight to
//   end before it starts its own;
// - the result of a lookup that nobody waits for any more is dropped when it comes.
// So a resolver that never answers costs one thread, however many opens time out on it.
// Numeric hosts (IPv4 and IPv6 literals) are resolved on the caller's thread at once.

#include <sys/socket.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace ostrel {

// One address to connect to, as the resolver gave it.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
  int socketType = SOCK_STREAM;
  int protocol = 0;
};

// The addresses of a host in the resolver's order (never empty), or the resolver's text for
// why there are none ("no such host", "name or service not known", an errno text, ...).
using LookupResult = std::expected<std::vector<Endpoint>, std::string>;

// One blocking lookup of a host and a port for a stream socket.
using Lookup = std::function<LookupResult(const std::string& host, const std::string& port)>;

// getaddrinfo for any family and a stream socket, its failures in lower case.
LookupResult systemLookup(const std::string& host, const std::string& port);

struct ResolveFailure {
  bool timedOut = false;  // the deadline passed before the lookup ended
  std::string cause;      // otherwise, the lookup's text
};

using Resolution = std::expected<std::vector<Endpoint>, ResolveFailure>;

class Resolver {
 public:
  // `lookup` resolves names (not numeric hosts) on the lookup thread; tests script it.
  explicit Resolver(Lookup lookup = systemLookup);
  // Waits for a lookup still in flight to end and joins its thread.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` for `port`. With a deadline, fails with timedOut when it passes
  // first; without one, waits as long as the lookup takes. A host with a NUL byte in it names
  // no host ("no such host"): handed to the resolver it would be cut short at the NUL and name
  // another one. A failure to start the lookup's thread is the failure's errno text.
  Resolution resolve(std::string_view host, std::string_view port,
                     std::optional<Clock::time_point> deadline);

 private:
  struct Pending;

  // Starts the lookup of `pending` on the lookup thread; the cause when the thread could not
  // be started. Called with mutex_ held and no lookup in flight.
  std::optional<std::string> start(const std::shared_ptr<Pending>& pending);
  // Waits for `pending` to end, until `deadline` when there is one; false when it passed.
  bool waitFor(std::unique_lock<std::mutex>& lock, const Pending& pending,
               std::optional<Clock::time_point> deadline);

  const Lookup lookup_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::shared_ptr<Pending> inFlight_;  // the lookup in flight, if any
  std::thread thread_;                 // its thread, or that of the last one until joined
};

}  // namespace ostrel
