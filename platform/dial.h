#pragma once
// Opening a TCP connection to a host by name or address.
//
// The host's addresses are tried the way current connectors do (RFC 8305, "Happy Eyeballs"):
// in the resolver's order with the families interleaved, a new attempt started whenever the
// last one has neither connected nor failed after kAttemptDelay, and at once when an attempt
// fails; the first connection that completes wins and every other attempt is closed. All of it
// runs on the caller's thread, over non-blocking sockets watched by one poll.
//
// A list of hosts is raced the same way: their addresses one after another, each host's in the
// order above and the hosts in the list's order, so that a host whose packets are dropped costs
// the next one kAttemptDelay, not the whole deadline.
//
// Texts of failures, all lower case:
//   "dial tcp <ip:port>: <cause>"          every address failed: the text of the last one to
//                                          fail, <cause> the errno text ("connection refused")
//   "dial tcp <host:port>: i/o timeout"    an open whose deadline passed (of a list: its first
//                                          host)
//   "dial tcp: lookup <host>: <cause>"     a failed name resolution

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/resolver.h"
#include "platform/tcp.h"

namespace ostrel {

// How long an attempt that has neither connected nor failed holds back the next one: the
// delay RFC 8305 recommends.
inline constexpr auto kAttemptDelay = std::chrono::milliseconds(250);

// Resolves `host` through `resolver` and connects to `port` at its addresses. With a deadline,
// resolution and connecting together fail with kTimeout when it passes; without one, the open
// has no time limit of its own. The socket is blocking, has TCP_NODELAY set and TCP keep-alive
// probes on with 15 s idle time and 15 s between probes.
Result<SocketPtr> dialTcp(Resolver& resolver, std::string_view host, std::string_view port,
                          std::optional<Clock::time_point> deadline);

// One host of a list to race, by name or address.
struct DialTarget {
  std::string_view host;
  std::string_view port;
};

// The connection a race of several hosts made, and which of them it reaches.
struct DialWinner {
  SocketPtr socket;
  std::size_t target = 0;  // index in the list raced
};

// Races the opens of `targets` (not empty) as dialTcp races one host's addresses: each host's
// name is resolved when its first attempt is due, a failed lookup passes on to the next host at
// once. Fails as dialTcp does, with the text of the last failure when every address of every
// host has failed. On a failure `eachFailure`, when given, gets one error per target, in order:
// the last of its addresses to fail, its lookup's failure, or, for a host still under way or
// not yet started at the deadline, "dial tcp <host:port>: i/o timeout".
// `interrupt`, when not -1, is a descriptor whose readability while connects are under way ends
// the race at once with kDialInterrupted (ErrorKind::kInterrupted); it is not read.
Result<DialWinner> dialFirstOf(Resolver& resolver, std::span<const DialTarget> targets,
                               std::optional<Clock::time_point> deadline,
                               std::vector<Error>* eachFailure = nullptr, int interrupt = -1);

inline constexpr std::string_view kDialInterrupted = "dial tcp: interrupted";

// The order in which addresses of these families (in the resolver's order) are tried, as
// indexes: the first address's family first, then the other families' first address, and so
// on in turn, each family's addresses in the resolver's order; once one kind runs out, the
// rest of the other follow.
std::vector<std::size_t> attemptOrder(std::span<const int> families);

}  // namespace ostrel
